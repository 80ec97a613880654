#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/settings.h"
#include "sender/sender_worker.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

class App;

// The part of the window that the worker thread may reach: a copy of the room text, kept under a lock and
// updated on every edit, and the window to post status texts to, cleared when the window goes.
struct WindowBridge {
    std::mutex mutex;
    std::string room_var;
    App* window = nullptr;
};

// The program's only window: room field, Connect/Disconnect toggle, status line, Close App.
// It deletes itself when closed, by Close App or by the window manager.
class App : public QWidget {
    Q_OBJECT

public:
    App(const Settings& settings, std::shared_ptr<const TelemetrySource> source, QWidget* parent = nullptr);
    ~App() override;

    // Called from the worker thread.
    std::optional<std::string> get_room();
    void set_status(const std::string& text);

    void connected_ui(bool connected);
    void on_toggle();
    void on_close();

    QString room_var() const;
    QString status_var() const { return status_var_; }
    void show_status(const QString& text);  // GUI thread only

    QLineEdit* room_entry = nullptr;
    QPushButton* btn_toggle = nullptr;
    QLabel* status_lbl = nullptr;
    QPushButton* btn_close = nullptr;
    std::shared_ptr<SenderWorker> worker;

private:
    std::shared_ptr<SenderWorker> make_worker();
    void _tick();
    void _restart_ready();

    SenderOptions sender_options_;
    std::shared_ptr<WindowBridge> bridge_;
    QString status_var_;
    // Between a stop and the fresh worker taking over: presses are remembered, not sent to the old worker.
    bool restart_pending_ = false;
    bool start_after_restart_ = false;
};

}  // namespace corvane
