#pragma once
// Windows only: the program's window with Win32 controls, a thin view on App.

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ui/app.h"

namespace corvane {

class Win32Window final : public AppView {
public:
    // Creates the window, hidden; App's behaviour starts with it, on the room and the worker's options given.
    Win32Window(HINSTANCE instance, std::string initial_room, SenderOptions options);
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Shows the window and runs the message loop until the window is destroyed; returns the exit status.
    int run(int show);

    void post(std::function<void()> task) override;
    void run_after(int ms, std::function<void()> task) override;
    void set_caption(const std::string& utf8) override;
    void set_status_text(const std::string& utf8) override;
    void destroy_window() override;

    HWND hwnd() const { return hwnd_; }
    App& app() { return *app_; }

    // The controls, for the tests.
    HWND room_entry = nullptr;
    HWND btn_toggle = nullptr;
    HWND status_lbl = nullptr;
    HWND btn_close = nullptr;

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);
    void apply_dpi(UINT dpi, const RECT* suggested);
    void layout();
    void on_destroyed();

    HINSTANCE instance_;
    HWND hwnd_ = nullptr;
    HWND room_label_ = nullptr;
    HFONT font_ = nullptr;
    UINT dpi_ = 96;

    UINT_PTR next_timer_ = 1;
    std::map<UINT_PTR, std::function<void()>> timers_;  // run_after's tasks, by timer id
    std::unique_ptr<App> app_;
};

}  // namespace corvane
