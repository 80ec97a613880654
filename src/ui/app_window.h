#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "ui/app.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

// The window on Qt: widgets, layout and wiring; the behaviour is App's. It deletes itself when closed, by
// Close App or by the window manager.
class AppWindow : public QWidget, private AppView {
    Q_OBJECT

public:
    // As App: the room the field starts with, and the worker's options.
    AppWindow(std::string initial_room, SenderOptions options, QWidget* parent = nullptr);
    ~AppWindow() override;

    App& app() { return *app_; }

    QLineEdit* room_entry = nullptr;
    QPushButton* btn_toggle = nullptr;
    QLabel* status_lbl = nullptr;
    QPushButton* btn_close = nullptr;

private:
    void post(std::function<void()> task) override;
    void run_after(int ms, std::function<void()> task) override;
    void set_caption(const std::string& utf8) override;
    void set_status_text(const std::string& utf8) override;
    void destroy_window() override;

    void build_layout();

    std::unique_ptr<App> app_;
};

}  // namespace corvane
