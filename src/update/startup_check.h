#pragma once
// The self-update check run at start-up, before the window exists.

#include "config/settings.h"

#include <rapidjson/document.h>

#include <QThread>

namespace k9 {

class StartupCheckThread : public QThread {
    Q_OBJECT
public:
    explicit StartupCheckThread(const Context& context, QObject* parent = nullptr);

signals:
    // true: the worker program has taken over and the patcher is to quit.
    void done(bool self_update_started);

protected:
    void run() override;

private:
    const Context& context_;
};

fs::path get_current_exe_path();
bool check_patcher_update(const rapidjson::Value& patch_list);
bool run_self_updater(const Context& context);

}  // namespace k9
