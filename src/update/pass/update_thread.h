#pragma once
// The background worker that runs one update pass: UpdatePass on a QThread, its events as
// signals.

#include "config/settings.h"
#include "update/list/patch_list.h"
#include "update/pass/update_pass.h"

#include <QString>
#include <QThread>

#include <cstddef>
#include <memory>

namespace k9 {

class UpdateThread : public QThread {
    Q_OBJECT
public:
    explicit UpdateThread(const Context& context, QObject* parent = nullptr);
    ~UpdateThread() override;

    void stop();
    void answer_game(const QString& decision);
    // Tests only: fewer transfers in flight (1 gives a pass that fetches one file at a time).
    void set_max_in_flight(std::size_t n) { pass_.set_max_in_flight(n); }
    // Verify: every file is hashed whatever the digest cache says (its records are renewed).
    // Set before start().
    void set_full_check(bool full) { pass_.set_full_check(full); }
    // The list the start-up check fetched: the pass uses it instead of fetching again.
    // Set before start(); a later pass (a new worker) fetches anew.
    void use_patch_list(std::shared_ptr<const PatchList> list) { pass_.use_patch_list(std::move(list)); }

signals:
    void progress_changed(int percent, const QString& label);
    // The pass is over and the game may be offered (not the thread's own end-of-run).
    void finished();
    // The pass could not run to its end (no patch list, an internal error); nothing was
    // checked, so the game is offered as it stands. `reason` is the failure's text.
    void failed(const QString& reason);
    void file_downloading(const QString& text);
    void game_running(int n_jobs);
    void blocked(const QString& message);
    void overall_changed(int percent);

protected:
    void run() override;

private:
    UpdatePass pass_;
};

}  // namespace k9
