//
// EventListenerList: a small, synchronous event dispatcher.
//
// Listeners are kept per event type, in the order they were added. The same
// function may be added more than once; each removal takes away one copy.
// Everything runs on the page's script thread.
//

export class EventListenerList
{
    constructor()
    {
        // Maps an event type (a string) to its array of listener functions.
        // The map has no prototype, so types such as "constructor" or
        // "__proto__" are ordinary keys like any other.
        this.listenersPerType = Object.create (null);
    }

    /** Appends a listener for the given type. Does nothing unless both
     *  the type and the listener are truthy.
     */
    addEventListener (type, listener)
    {
        if (type && listener)
        {
            const list = this.listenersPerType[type];

            if (list)
                list.push (listener);
            else
                this.listenersPerType[type] = [listener];
        }
    }

    /** Removes the first occurrence of the listener under the given type,
     *  if there is one. Does nothing unless both arguments are truthy.
     */
    removeEventListener (type, listener)
    {
        if (type && listener)
        {
            const list = this.listenersPerType[type];

            if (list)
            {
                const index = list.indexOf (listener);

                if (index >= 0)
                    list.splice (index, 1);
            }
        }
    }

    /** Adds a listener that removes itself when it is first called, and
     *  then passes the event on to the given listener (if one was given).
     */
    addSingleUseListener (type, listener)
    {
        const callOnce = (event) =>
        {
            this.removeEventListener (type, callOnce);
            listener?.(event);
        };

        this.addEventListener (type, callOnce);
    }

    /** Calls every listener of the type, in order, with the event.
     *
     *  The dispatch runs over a copy of the list, so listeners that add or
     *  remove listeners of the same type (a single-use listener removes
     *  itself) neither cause another listener to be skipped nor make a
     *  newly added one run in this dispatch. An exception thrown by a
     *  listener ends the dispatch and reaches the caller.
     */
    dispatchEvent (type, event)
    {
        const list = this.listenersPerType[type];

        if (list)
            for (const listener of list.slice())
                listener (event);
    }

    /** The number of listeners registered under the type (0 if none). */
    getNumListenersForType (type)
    {
        return this.listenersPerType[type]?.length ?? 0;
    }
}
