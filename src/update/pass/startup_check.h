#pragma once
// The self-update check run at start-up, before the window exists.

#include "config/settings.h"

#include "update/list/patch_list.h"
#include "update/pass/self_update.h"

#include <QThread>

#include <atomic>
#include <memory>

namespace k9 {

class StartupCheckThread : public QThread {
    Q_OBJECT
public:
    explicit StartupCheckThread(const Context& context, QObject* parent = nullptr);
    // Ends the check at once (the program quits); done(false) follows.
    void stop() { stop_requested_.store(true); }

    // The list the check fetched, for the first update pass of this start (one fetch per
    // start); null when the fetch failed. Read after done().
    std::shared_ptr<const PatchList> take_patch_list() { return std::move(patch_list_); }

signals:
    // true: the worker program has taken over and the patcher is to quit.
    void done(bool self_update_started);

protected:
    void run() override;

private:
    const Context& context_;
    std::shared_ptr<const PatchList> patch_list_;
    std::atomic<bool> stop_requested_{false};
};

// The whole check (list and signature) ends within this, however slowly a server answers,
// so the window opens; scaled like every time-out of the client.
inline constexpr double STARTUP_CHECK_DEADLINE_S = 20.0;

// Starts the worker program beside the patcher and watches its first 8 seconds; true when
// it has taken over.
bool run_self_updater(const Context& context);
bool run_self_updater(const Context& context, const fs::path& exe_path);

}  // namespace k9
