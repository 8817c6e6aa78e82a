/*
 * Takes one vendor dispatch from its context to the final text. The same context goes through the
 * pre-dispatch hooks, the event loop and the post-dispatch hooks, so the vendor receives the
 * prompt and options as the hooks left them. Once pre-dispatch has passed, both a failed start and
 * a finished stream lead to run_post_dispatch, where NightfenHook gives back the directory it
 * registered.
 */
#include "hooks/driver.hpp"

#include "hooks/guard_hooks.hpp"
#include "hooks/recording_hooks.hpp"

namespace velkor::hooks {

// Copies both views into owned strings, so the context doesn't depend on the caller's buffers. No
// working directory is set here, and without one NightfenHook and TessaryGateHook return early.
DispatchContext bridge_context(std::string_view vendor_id, std::string_view prompt) {
    DispatchContext context;
    context.principal = {std::string(kBridgePrincipalId), std::string(kBridgePrincipalName)};
    context.prompt = std::string(prompt);
    context.vendor_id = std::string(vendor_id);
    context.opts.max_tokens = 512;
    context.opts.temperature = 0.7f;
    context.opts.timeout_sec = 60;
    context.opts.tools_enabled = false;
    context.dispatch_id = vendors::new_dispatch_id();
    return context;
}

HookChain builtin_chain(audit::AuditManager store) {
    HookChain chain;
    chain.push(std::make_unique<NightfenHook>());
    chain.push(std::make_unique<GarrowLanguageHook>());
    chain.push(std::make_unique<TessaryGateHook>());
    chain.push(std::make_unique<QuarroClassifyHook>());
    chain.push(std::make_unique<CostRoutingHook>());
    chain.push(std::make_unique<AuditWriteHook>(std::move(store)));
    chain.push(std::make_unique<MeteringHook>());
    return chain;
}

asio::awaitable<std::string> drive_dispatch(const HookChain& chain, vendors::AgentVendor& vendor,
                                            DispatchContext context) {
    auto admitted = co_await chain.run_pre_dispatch(context);
    if (!admitted) co_return std::string(kBlockedText);

    // Named first: g++ 12 mishandles temporaries passed within a co_await expression.
    std::string prompt = context.prompt;
    // Copied rather than moved out of the context, which the event and post-dispatch hooks still
    // receive.
    vendors::DispatchOpts opts = context.opts;
    auto stream = co_await vendor.dispatch(std::move(prompt), std::move(opts));
    if (!stream) {
        const std::string reason = stream.error().display();
        // The hooks see the failed start as an outcome too; skipping this would leave a registered
        // directory blocked.
        DispatchOutcome failed{DispatchOutcome::Failed{reason}};
        (void)co_await chain.run_post_dispatch(context, failed);
        co_return "Error starting dispatch: " + reason;
    }

    std::string output;
    bool had_error = false;
    while (auto event = co_await stream->recv()) {
        (void)co_await chain.run_on_event(context, *event);
        if (const auto* delta = event->get_if<vendors::DispatchEvent::TextDelta>()) {
            output += delta->text;
        } else if (const auto* error = event->get_if<vendors::DispatchEvent::Error>()) {
            // An error doesn't end the loop: "ab", an error "x" and then "c" give "ab\n[Error:
            // x]c".
            output += "\n[Error: " + error->message + "]";
            had_error = true;
        }
    }
    // A single error event makes the whole outcome Failed, so hooks that look only at successes
    // skip it, although the collected text is still returned.
    DispatchOutcome outcome = had_error ? DispatchOutcome{DispatchOutcome::Failed{"Dispatch encountered errors"}}
                                        : DispatchOutcome{DispatchOutcome::Success{DispatchReport::from_text(output), 0, 0}};
    (void)co_await chain.run_post_dispatch(context, outcome);
    co_return output;
}

}  // namespace velkor::hooks
