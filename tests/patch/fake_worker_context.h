#pragma once

// A worker context that stands in for the hidden web view, with the test
// playing the script. Like the web view it answers asynchronously: what the
// "script" sends or reports reaches the host's handlers through the message
// loop. And like the web view, whose page is deleted only later on the
// message thread, the handlers a context was given stay callable after the
// context has been destroyed (FakeScripts keeps them), so tests can show that
// late calls do nothing.
//
// Everything here is used on the message thread.

#include "patch/orlo_Patch.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/text/choc_JSON.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orlo::test
{

struct FakeScripts
{
    struct Handlers
    {
        std::function<void (const choc::value::ValueView&)> onMessage;
        std::function<void (const std::string&)> onError;
        std::vector<std::function<void (const std::string&)>> deliveryErrorHandlers;
    };

    struct Context  : public Patch::WorkerContext
    {
        Context (FakeScripts& o, std::string k)  : owner (o), kind (std::move (k)), handlers (std::make_shared<Handlers>())
        {
            owner.allHandlers.push_back (handlers);
            owner.live.push_back (this);
        }

        ~Context() override
        {
            std::erase (owner.live, this);
            ++owner.destroyed;
        }

        void initialise (std::function<void (const choc::value::ValueView&)> onMessage,
                         std::function<void (const std::string&)> onError) override
        {
            handlers->onMessage = std::move (onMessage);
            handlers->onError = std::move (onError);
            ++initialiseCalls;
            owner.log.push_back (kind + " initialise");

            if (owner.onStart)
                owner.onStart (*this);
        }

        void sendMessage (const std::string& json, std::function<void (const std::string&)> onError) override
        {
            handlers->deliveryErrorHandlers.push_back (std::move (onError));
            delivered.push_back (json);
            owner.delivered.push_back (json);
            owner.log.push_back (kind + " " + choc::json::toString (choc::json::parse (json)["type"]));

            if (owner.onDelivery)
                owner.onDelivery (*this, json);
        }

        /// The script sends a message (it arrives on a later turn of the loop).
        void reply (const std::string& json)
        {
            choc::messageloop::postMessage ([h = handlers, message = choc::json::parse (json)] { h->onMessage (message); });
        }

        /// The script reports an error.
        void fail (const std::string& text)
        {
            choc::messageloop::postMessage ([h = handlers, text] { h->onError (text); });
        }

        /// The last delivery fails.
        void failLastDelivery (const std::string& text)
        {
            choc::messageloop::postMessage ([h = handlers, i = handlers->deliveryErrorHandlers.size() - 1, text]
                                            { h->deliveryErrorHandlers[i] (text); });
        }

        FakeScripts& owner;
        std::string kind;
        std::shared_ptr<Handlers> handlers;
        std::vector<std::string> delivered;
        int initialiseCalls = 0;
    };

    /// Installs the factory in the patch. [message thread]
    void install (Patch& patch)
    {
        patch.workerContextFactory = [this] (std::string kind) -> std::unique_ptr<Patch::WorkerContext>
        {
            kindsMade.push_back (kind);

            if (returnNull)
                return {};

            return std::make_unique<Context> (*this, std::move (kind));
        };
    }

    Context* latest() const     { return live.empty() ? nullptr : live.back(); }

    bool returnNull = false;
    std::function<void (Context&)> onStart;                              ///< the script has loaded
    std::function<void (Context&, const std::string& json)> onDelivery;  ///< the script receives a message
    std::vector<std::string> kindsMade, log;
    std::vector<std::string> delivered;   ///< by every context, in order
    std::vector<Context*> live;
    std::vector<std::shared_ptr<Handlers>> allHandlers;
    int destroyed = 0;
};

} // namespace orlo::test
