import { test } from "node:test";
import assert from "node:assert/strict";
import { EventListenerList } from "../../../resources/orlo_api/orlo-event-listener-list.js";

test ("a single-use listener that removes itself does not make the next listener be skipped", () =>
{
    const list = new EventListenerList();
    const calls = [];

    list.addSingleUseListener ("t", (e) => calls.push ("once " + e));
    list.addEventListener ("t", (e) => calls.push ("after " + e));
    list.addEventListener ("t", (e) => calls.push ("last " + e));

    list.dispatchEvent ("t", 1);
    list.dispatchEvent ("t", 2);

    assert.deepEqual (calls, ["once 1", "after 1", "last 1", "after 2", "last 2"]);
    assert.equal (list.getNumListenersForType ("t"), 2);
});

test ("listeners added during a dispatch run from the next dispatch on", () =>
{
    const list = new EventListenerList();
    const calls = [];
    const late = () => calls.push ("late");

    list.addEventListener ("t", () => { calls.push ("first"); list.addEventListener ("t", late); });
    list.dispatchEvent ("t");
    assert.deepEqual (calls, ["first"]);

    list.dispatchEvent ("t");
    assert.deepEqual (calls, ["first", "first", "late"]);
});

test ("add and remove need a type and a listener, and removal takes one copy", () =>
{
    const list = new EventListenerList();
    const f = () => {};

    list.addEventListener ("", f);
    list.addEventListener ("t", undefined);
    list.addEventListener (undefined, f);
    assert.equal (list.getNumListenersForType (""), 0);
    assert.equal (list.getNumListenersForType ("t"), 0);

    list.addEventListener ("t", f);
    list.addEventListener ("t", f);
    list.removeEventListener ("t", f);
    assert.equal (list.getNumListenersForType ("t"), 1);

    list.removeEventListener ("t", () => {});
    list.removeEventListener ("other", f);
    assert.equal (list.getNumListenersForType ("t"), 1);
});

test ("an exception from a listener ends the dispatch and reaches the caller", () =>
{
    const list = new EventListenerList();
    let laterCalled = false;

    list.addEventListener ("t", () => { throw new Error ("boom"); });
    list.addEventListener ("t", () => { laterCalled = true; });

    assert.throws (() => list.dispatchEvent ("t", 0), /boom/);
    assert.equal (laterCalled, false);
});

test ("event types that are names of object properties behave like any other", () =>
{
    const list = new EventListenerList();
    const received = [];

    for (const type of ["constructor", "__proto__", "toString", "hasOwnProperty"])
    {
        assert.equal (list.getNumListenersForType (type), 0);
        list.dispatchEvent (type, "nobody listens");
        list.addEventListener (type, (e) => received.push (type + ":" + e));
        list.dispatchEvent (type, 1);
        assert.equal (list.getNumListenersForType (type), 1);
    }

    assert.deepEqual (received, ["constructor:1", "__proto__:1", "toString:1", "hasOwnProperty:1"]);
});
