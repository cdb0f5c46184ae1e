/*
 * Works down from a failed engine start to whatever runtime can still be attached, and builds the
 * one error text of the answer. Control passes through the failed engine, the temporary restore
 * engine, the previous runtime and the stock fallback; climb handles the last two and sets
 * supervisor.active, which the earlier steps set or consult as well. A failed engine that may
 * still be running ends the descent, so that no second engine is started beside it.
 */
#include "supervisor/rollback.hpp"

#include <utility>
#include <variant>

#include "base/log.hpp"
#include "supervisor/supervisor.hpp"

namespace {

struct Ladder {
    // note closes the answer and keeps this default when no rung attaches an engine; extra holds
    // the outcome of the target restore and stays empty when there was none.
    std::string note = "no fallback runtime could be started";
    std::string extra;
};

// One rung: spec started as the active runtime.
struct Rung {
    std::string_view started_note;
    std::string_view stopping_note;
    std::string_view failed_log;
    // A failed engine of this rung that did not stop still counts as the restored runtime.
    bool restored_while_stopping;
};

// False when nothing is attached afterwards; a failed engine that did not stop is attached and
// marked still stopping.
bool climb(Supervisor& supervisor, const RuntimeSpec& spec, const Rung& rung, Ladder& ladder, Rollback& rollback) {
    auto started = supervisor.engines->start(spec);
    if (auto* engine = std::get_if<EngineHandle>(&started)) {
        supervisor.active = ActiveRuntime{spec, std::move(*engine)};
        ladder.note = rung.started_note;
        rollback.restored = spec;
        return true;
    }
    auto& failure = std::get<EngineStartFailure>(started);
    log_message("ERROR", std::string(rung.failed_log) + failure.message);
    // Without a handle there is nothing to attach: note stays as it was and the caller may try the
    // next rung.
    if (!failure.engine) return false;
    supervisor.active = ActiveRuntime{spec, std::move(*failure.engine)};
    ladder.note = rung.stopping_note;
    if (rung.restored_while_stopping) rollback.restored = spec;
    rollback.still_stopping = true;
    return true;
}

}  // namespace

Rollback roll_back_failed_start(Supervisor& supervisor, const RuntimeSpec& spec, EngineStartFailure failure,
                                const std::optional<RuntimeSpec>& previous,
                                const std::optional<RuntimeSpec>& target_restore, const RollbackTexts& texts) {
    Rollback rollback;
    const std::string prefix = std::string(texts.failure) + failure.message;
    if (failure.engine) {
        supervisor.active = ActiveRuntime{spec, std::move(*failure.engine)};
        rollback.error = prefix + "; refusing rollback while the failed engine may still be running";
        rollback.settled = false;
        return rollback;
    }

    Ladder ladder;
    if (target_restore) {
        if (auto restored = apply_with_temporary_engine(supervisor, *target_restore, texts.target_restore); restored) {
            ladder.extra = texts.target_restored;
        } else {
            log_message("ERROR", restored.error());
            ladder.extra = restored.error();
            // Nothing was attached on entry, so an active runtime here is the restore engine that
            // did not stop.
            if (supervisor.active) {
                rollback.error = prefix + "; " + restored.error() +
                                 "; refusing to restart the previous engine while a failed restore engine may still "
                                 "be running";
                rollback.settled = false;
                return rollback;
            }
        }
    }
    const bool attached =
        previous && climb(supervisor, *previous,
                          {"previous runtime restored", "previous runtime restore is still stopping",
                           texts.previous_failed, true},
                          ladder, rollback);
    if (!attached && (!previous || texts.stock_after_failed_previous)) {
        climb(supervisor, stock_fallback_spec(spec),
              {"stock fallback applied", "stock fallback is still stopping", texts.stock_failed, false}, ladder,
              rollback);
    }
    // With prefix P, extra E and note N this gives "P; E; N", or "P; N" when extra is empty.
    rollback.error = prefix + "; " + (ladder.extra.empty() ? "" : ladder.extra + "; ") + ladder.note;
    return rollback;
}
