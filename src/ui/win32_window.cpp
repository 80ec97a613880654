/*
 * Runs the sender's window directly on Win32: it creates the controls, pumps messages and turns
 * them into calls on App, which answers through the AppView overrides. The system calls
 * window_proc, which finds the object through the window's user data and hands over to handle.
 * Posted tasks travel as heap pointers in messages, delayed ones wait in timers_ under their timer
 * id. Destruction detaches App first, then frees what is still queued, and finally clears hwnd_,
 * which the other methods test before using the window.
 */
#include "ui/win32_window.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>

#include "ui/utf16.h"

namespace corvane {

namespace {

constexpr wchar_t kClassName[] = L"CorvaneSenderWindow";
constexpr UINT kRunTask = WM_APP + 1;  // lParam: a heap std::function<void()> the receiver owns
constexpr int kRoomId = 101, kToggleId = 102, kCloseId = 103;
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // fixed size, no maximise
constexpr DWORD kExStyle = 0;

using Task = std::function<void()>;

}  // namespace

Win32Window::Win32Window(HINSTANCE instance, std::string initial_room, SenderOptions options) : instance_(instance) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &Win32Window::window_proc;
    cls.hInstance = instance_;
    cls.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(1));
    cls.hIconSm = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    cls.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    cls.lpszClassName = kClassName;
    // A second window in the same process finds the class already registered, which is fine.
    if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw std::runtime_error("could not register the window class");

    // The last argument reaches window_proc with WM_NCCREATE, which stores hwnd_ before this call
    // returns; the code below depends on that. The size is provisional, as apply_dpi sets the real
    // one.
    if (!CreateWindowExW(kExStyle, kClassName, L"Corvane Sender", kStyle, CW_USEDEFAULT, CW_USEDEFAULT, 380, 160,
                         nullptr, nullptr, instance_, this))
        throw std::runtime_error("could not create the window");

    // Created in tab order: room, toggle, Close App.
    auto child = [this](const wchar_t* cls_name, const wchar_t* text, DWORD style, DWORD ex_style, int id) {
        // Created with no size or position; layout places the controls once the font is known.
        return CreateWindowExW(ex_style, cls_name, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, hwnd_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    };
    room_label_ = child(L"STATIC", L"Room:", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, 0, 0);
    room_entry = child(L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL | ES_LEFT, WS_EX_CLIENTEDGE, kRoomId);
    btn_toggle = child(L"BUTTON", L"Connect", WS_TABSTOP | BS_PUSHBUTTON, 0, kToggleId);
    status_lbl = child(L"STATIC", L"", SS_LEFTNOWORDWRAP | SS_CENTERIMAGE | SS_SUNKEN | SS_NOPREFIX, 0, 0);
    btn_close = child(L"BUTTON", L"Close App", WS_TABSTOP | BS_PUSHBUTTON, 0, kCloseId);
    if (!room_label_ || !room_entry || !btn_toggle || !status_lbl || !btn_close) {
        // A constructor that throws gets no destructor call, so the window is destroyed here,
        // while the members its messages use still exist.
        DestroyWindow(hwnd_);
        throw std::runtime_error("could not create the window's controls");
    }
    apply_dpi(GetDpiForWindow(hwnd_), nullptr);

    // Comes after the controls because App's constructor sets the caption and status text and
    // starts a timer, which needs hwnd_.
    app_ = std::make_unique<App>(*this, std::move(initial_room), std::move(options));
    SetWindowTextW(room_entry, to_utf16(app_->room_var()).c_str());
}

Win32Window::~Win32Window() {
    // App goes first, which cuts the workers off from this view. The font goes last, after the
    // controls that use it.
    app_.reset();
    if (hwnd_) DestroyWindow(hwnd_);
    if (font_) DeleteObject(font_);
}

int Win32Window::run(int show) {
    ShowWindow(hwnd_, show);
    UpdateWindow(hwnd_);
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error, so comparing with > 0 ends the loop on
    // both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Tab and Shift+Tab between the controls, Space on a focused button.
        if (hwnd_ && IsDialogMessageW(hwnd_, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

void Win32Window::post(std::function<void()> task) {
    // Any thread. The message owns the task (and the text in it) until the window procedure runs it, or until
    // the window is destroyed and its queue drained; a post that fails frees it here.
    auto owned = std::make_unique<Task>(std::move(task));
    if (!hwnd_) return;  // a null window would make it a thread message that nobody frees
    // Ownership is given up only once the message is queued. The GUI thread may have run and freed
    // the task by then, so owned must not be dereferenced afterwards.
    if (PostMessageW(hwnd_, kRunTask, 0, reinterpret_cast<LPARAM>(owned.get()))) owned.release();
}

void Win32Window::run_after(int ms, std::function<void()> task) {
    if (!hwnd_) return;  // a timer without its window would never reach the task
    // A fresh id for each call, since SetTimer with an id already in use on this window would
    // replace that timer.
    const UINT_PTR id = next_timer_++;
    timers_.emplace(id, std::move(task));
    // A negative delay counts as 0; cast to UINT, -1 would become a wait of about 49 days.
    if (!SetTimer(hwnd_, id, static_cast<UINT>(std::max(ms, 0)), nullptr)) timers_.erase(id);
}

void Win32Window::set_caption(const std::string& utf8) { SetWindowTextW(btn_toggle, to_utf16(utf8).c_str()); }

void Win32Window::set_status_text(const std::string& utf8) { SetWindowTextW(status_lbl, to_utf16(utf8).c_str()); }

void Win32Window::destroy_window() {
    // WM_DESTROY and WM_NCDESTROY are handled before this returns, so hwnd_ is null afterwards.
    // The Win32Window object itself lives on.
    if (hwnd_) DestroyWindow(hwnd_);
}

LRESULT CALLBACK Win32Window::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages arrive before WM_NCCREATE, and user data is cleared in WM_NCDESTROY; outside
    // that span the system's default handling applies.
    if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
    // Nothing may unwind through the system's code; a handler that fails does nothing more.
    try {
        return self->handle(msg, wparam, lparam);
    } catch (...) {
        // Zero in answer to WM_NCCREATE would cancel the creation of the window.
        return msg == WM_NCCREATE ? TRUE : 0;
    }
}

LRESULT Win32Window::handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case kRunTask: {
            // Takes ownership before the call, so the task is freed even if it throws.
            std::unique_ptr<Task> task(reinterpret_cast<Task*>(lparam));
            (*task)();
            return 0;
        }
        case WM_TIMER: {
            auto it = timers_.find(static_cast<UINT_PTR>(wparam));
            if (it == timers_.end()) break;
            // Win32 timers repeat until killed, while run_after promises a single run.
            KillTimer(hwnd_, it->first);
            // Moved out and erased before it runs, because a task may change timers_ itself:
            // App::_tick schedules its next tick from inside this call.
            Task task = std::move(it->second);
            timers_.erase(it);
            task();
            return 0;
        }
        case WM_COMMAND:
            // Controls can send notifications while app_ is still null during construction, or
            // null again during destruction.
            if (!app_) break;
            if (LOWORD(wparam) == kRoomId && HIWORD(wparam) == EN_CHANGE) {
                // One extra character makes room for the terminator, and the resize then drops it:
                // "main" needs a buffer of 5, GetWindowTextW returns 4, and 4 remain.
                std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(room_entry)) + 1, L'\0');
                text.resize(
                    static_cast<std::size_t>(GetWindowTextW(room_entry, text.data(), static_cast<int>(text.size()))));
                app_->room_edited(to_utf8(text));
                return 0;
            }
            if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == kToggleId) {
                app_->on_toggle();
                return 0;
            }
            if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == kCloseId) {
                app_->on_close();  // destroys the window: nothing after it
                return 0;
            }
            break;
        case WM_SETFOCUS:
            // Keyboard focus given to the window itself moves to the room entry, so typing lands
            // there.
            SetFocus(room_entry);
            return 0;
        case WM_DPICHANGED:
            apply_dpi(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
            return 0;
        case WM_DESTROY:
            // The close box lands here too, without App::on_close: the worker is neither stopped nor waited for.
            on_destroyed();
            PostQuitMessage(0);
            return 0;
        // The last message a window gets. Clearing hwnd_ keeps the destructor from destroying it
        // twice and makes post and run_after refuse; the local copy serves the final default call.
        case WM_NCDESTROY: {
            HWND gone = hwnd_;
            SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
            hwnd_ = nullptr;
            return DefWindowProcW(gone, msg, wparam, lparam);
        }
        default:
            break;
    }
    return DefWindowProcW(hwnd_, msg, wparam, lparam);
}

void Win32Window::on_destroyed() {
    // From here on nothing is posted (App takes the lock the posters hold); what is queued is freed unrun.
    if (app_) app_->window_destroyed();
    MSG msg;
    while (PeekMessageW(&msg, hwnd_, kRunTask, kRunTask, PM_REMOVE)) delete reinterpret_cast<Task*>(msg.lParam);
    // KillTimer leaves a WM_TIMER that is already queued in place; with the map emptied, its id is
    // no longer found and no task runs.
    for (const auto& [id, task] : timers_) KillTimer(hwnd_, id);
    timers_.clear();
}

void Win32Window::apply_dpi(UINT dpi, const RECT* suggested) {
    dpi_ = dpi ? dpi : 96;
    // The system's message font at this DPI, not the bitmap system font.
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    HFONT font = nullptr;
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi_))
        font = CreateFontIndirectW(&metrics.lfMessageFont);
    // If no font could be made, the controls keep the one they have. Otherwise they switch to the
    // new font before the old one is deleted, so none is left holding a dead handle.
    if (font) {
        for (HWND control : {room_label_, room_entry, btn_toggle, status_lbl, btn_close})
            SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        if (font_) DeleteObject(font_);
        font_ = font;
    }

    // The client area is 380 by 160 at 96 DPI, so 570 by 240 at 144. The call below widens the
    // rectangle by the title bar and borders.
    RECT frame{0, 0, MulDiv(380, static_cast<int>(dpi_), 96), MulDiv(160, static_cast<int>(dpi_), 96)};
    AdjustWindowRectExForDpi(&frame, kStyle, FALSE, kExStyle, dpi_);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    if (suggested) {
        // Takes only the position from the system's suggestion; the size is the one computed
        // above.
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
        SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // Has to follow both the font change and the resize, because it measures text and reads the
    // client area.
    layout();
    InvalidateRect(hwnd_, nullptr, TRUE);
}

void Win32Window::layout() {
    auto px = [this](int v) { return MulDiv(v, static_cast<int>(dpi_), 96); };
    RECT client;
    GetClientRect(hwnd_, &client);

    TEXTMETRICW tm{};
    SIZE label{}, close{};
    HDC dc = GetDC(hwnd_);
    HGDIOBJ old = SelectObject(dc, font_ ? static_cast<HGDIOBJ>(font_) : GetStockObject(DEFAULT_GUI_FONT));
    GetTextMetricsW(dc, &tm);
    GetTextExtentPoint32W(dc, L"Room:", 5, &label);
    GetTextExtentPoint32W(dc, L"Close App", 9, &close);
    // The previous font goes back in before the DC is released, so font_ is not left selected and
    // can be deleted later.
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);

    const int pad = px(12);
    const int row_height = tm.tmHeight + px(10);
    int x = pad, y = pad;
    MoveWindow(room_label_, x, y, label.cx, row_height, FALSE);
    x += label.cx + px(6);
    // 24 average characters, plus the entry's own border and margins.
    const int entry_width = 24 * tm.tmAveCharWidth + px(8);
    MoveWindow(room_entry, x, y, entry_width, row_height, FALSE);
    x += entry_width + px(6);
    // The toggle takes what is left of the row, but at least 60 scaled pixels. At 96 DPI, with a
    // label 38 wide and characters averaging 7, x is 12 + 38 + 6 + 176 + 6 = 238, leaving 380 - 12
    // - 238 = 130.
    MoveWindow(btn_toggle, x, y, std::max<int>(client.right - pad - x, px(60)), row_height, FALSE);

    y += row_height + px(8) + px(6);
    const int status_height = tm.tmHeight + px(6);
    MoveWindow(status_lbl, pad, y, client.right - 2 * pad, status_height, FALSE);

    y += status_height + px(8);
    // Wide enough for the caption plus padding, and at least 75 scaled pixels: at 96 DPI a text 54
    // wide gives 78, which puts the left edge at 380 - 12 - 78 = 290.
    const int close_width = std::max<int>(px(75), close.cx + px(24));
    MoveWindow(btn_close, client.right - pad - close_width, y, close_width, row_height, FALSE);
}

}  // namespace corvane
