/*
 * Runs an UpdatePass on a thread of its own and passes its callbacks on as Qt signals, with UTF-8
 * text turned into QString; stops and answers go straight into the pass.
 */
#include "update/pass/update_thread.h"

namespace k9 {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

UpdateThread::UpdateThread(const Context& context, QObject* parent) : QThread(parent), pass_(context) {}

// Destroying a running QThread aborts the process; stop the pass and let it end first.
UpdateThread::~UpdateThread() {
    stop();
    // Follows the stop, or it would last until the pass ended by itself.
    wait();
}

// Returns at once; the pass never resets its flags, so a stopped worker stays stopped.
void UpdateThread::stop() { pass_.stop(); }

void UpdateThread::answer_game(const QString& decision) { pass_.answer_game(decision.toStdString()); }

void UpdateThread::run() {
    PassEvents events;
    events.progress_changed = [this](int percent, const std::string& label) { emit progress_changed(percent, qtext(label)); };
    // Hides QThread::finished, which is emitted separately when the thread ends.
    events.finished = [this] { emit finished(); };
    events.failed = [this](const std::string& reason) { emit failed(qtext(reason)); };
    events.file_downloading = [this](const std::string& text) { emit file_downloading(qtext(text)); };
    events.game_running = [this](int n_jobs) { emit game_running(n_jobs); };
    events.blocked = [this](const std::string& message) { emit blocked(qtext(message)); };
    events.overall_changed = [this](int percent) { emit overall_changed(percent); };
    // Blocks until the pass ends, so the local events outlives its use there.
    pass_.run(events);
}

}  // namespace k9
