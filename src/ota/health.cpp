/*
 * Implements the bundle health commands over the recorded state. ota_status reports which bundle
 * is served. ota_healthy turns the served trial into the confirmed bundle and drops the previous
 * one. ota_reset removes both recorded bundles and switches the served bundle back to the embedded
 * one. commands lists them with ota_check, the only one registered without a lock because
 * check_and_install takes it just for installing.
 */
#include "ota/health.hpp"

#include <cstdio>

#include "bridge/router.hpp"
#include "ota/bundle.hpp"
#include "ota/download.hpp"
#include "ota/state.hpp"
#include "util/text.hpp"

namespace vantrel::ota::health {

void to_json(nlohmann::json& out, const OtaStatus& s) {
    out = nlohmann::json{{"ui_version", s.ui_version},
                         {"engine_version", s.engine_version},
                         {"from_disk", s.from_disk},
                         {"on_trial", s.on_trial}};
}

OtaStatus ota_status_blocking() {
    const std::string engine = embedded_version();
    const auto served = served_version();
    const OtaState state = read_state();
    // When no disk bundle is served, ui_version falls back to the embedded version.
    return OtaStatus{served.value_or(engine), engine, served.has_value(), state.trial.has_value()};
}

Result<Unit> ota_healthy_blocking() {
    OtaState state = read_state();
    if (!state.trial) return Unit{};
    // The optionals are compared as a whole, so a process serving the embedded interface, which
    // has no version, never confirms a trial.
    if (served_version() != state.trial) return Unit{};
    // The active bundle is removed only when it differs from the trial; the result of the removal
    // is not checked.
    if (state.active && *state.active != *state.trial) remove_bundle(*state.active);
    std::fprintf(stderr, "%s\n", text::fill("[ota] interface v{} confirmée vivante", {*state.trial}).c_str());
    return write_state(OtaState{state.trial, std::nullopt, 0});
}

Result<Unit> ota_reset_blocking() {
    const OtaState state = read_state();
    if (state.active) remove_bundle(*state.active);
    if (state.trial) remove_bundle(*state.trial);
    // If this write fails, the bundles are already removed but the served choice stays unchanged.
    if (auto written = write_state(OtaState{}); !written) return written;
    {
        // The choice is replaced under the mutex that served_bundle uses, so later requests get
        // embedded files.
        Ota& ota = managed();
        std::lock_guard guard(ota.mutex);
        ota.served = ServedBundle::embedded();
    }
    std::fprintf(stderr, "[ota] retour à l'interface embarquée\n");
    return Unit{};
}

std::vector<commands::Command> commands() {
    using commands::CommandCall;
    using commands::Json;
    // row builds an async command that holds STATE_OPERATION_LOCK and runs worker through
    // call.work; result names the type of its answer.
    auto row = [](std::string_view name, std::string_view result, auto worker) {
        return commands::Command{name, "ota::health", commands::Mode::Async, &STATE_OPERATION_LOCK, {}, result,
                                 [worker](CommandCall& call) -> Result<Json> { return call.work(worker); }};
    };
    return {
        row("ota_status", "OtaStatus", ota_status_blocking),
        row("ota_healthy", "null", ota_healthy_blocking),
        row("ota_reset", "null", ota_reset_blocking),
        // The network part runs here, on the runtime; only the installation takes the lock.
        commands::Command{"ota_check", "ota::health", commands::Mode::Async, nullptr, {}, "OtaCheck",
                          [](CommandCall&) -> Result<Json> {
                              auto checked = download::check_and_install();
                              if (!checked) return Error{checked.error()};
                              // ordered_json keeps the urgent, ready, version order of to_json in
                              // the text answer.
                              return bridge::json_text(nlohmann::ordered_json(checked.value()).dump());
                          }},
    };
}

}  // namespace vantrel::ota::health
