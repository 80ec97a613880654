// The Win32 view's own part: layout, tab order, font, UTF-16 texts and the ownership of posted tasks. The
// window's behaviour is App's and is tested on a fake view.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "telemetry/simulated_source.h"
#include "ui/win32_window.h"

using namespace corvane;

namespace {

// Drains the queue of this thread and returns as soon as it is empty, without waiting for more.
// The null window handle takes messages for every window of the thread, so it can still be called
// after the window is destroyed.
void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

std::wstring text_of(HWND control) {
    // One more than the length, for the terminator that GetWindowTextW writes. Its return value
    // leaves the terminator out, so the resize below cuts it off again; an empty control gives an
    // empty string.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// A control's rectangle in the window's client coordinates.
RECT client_rect_of(HWND window, HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    // Converts from screen coordinates, treating the RECT as two points: its top left and bottom
    // right corners.
    MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Each test gets its own window. None of them presses the toggle, so the endpoint only fills the
// options.
struct WindowFixture : ::testing::Test {
    std::unique_ptr<Win32Window> window =
        std::make_unique<Win32Window>(GetModuleHandleW(nullptr), "Z\xC3\xBCrich\xE2\x80\xA6",  // "Zürich…"
                                      SenderOptions{"ws://127.0.0.1:1/ws", "", std::make_shared<SimulatedSource>()});
    // Declared after the window because its initializer needs the handle.
    UINT dpi = GetDpiForWindow(window->hwnd());
    // Scales a length given at 96 dpi, rounding to the nearest pixel: at 144 dpi px(12) is 18, and
    // at 120 dpi px(14) is 17.5, rounded to 18.
    int px(int v) const { return MulDiv(v, static_cast<int>(dpi), 96); }
};

}  // namespace

TEST_F(WindowFixture, FixedSizeLayoutInRowsWithTheTabOrderRoomToggleClose) {
    HWND hwnd = window->hwnd();
    EXPECT_EQ(text_of(hwnd), L"Corvane Sender");
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME);
    RECT client;
    GetClientRect(hwnd, &client);
    // A client rectangle starts at 0, 0, so right and bottom are its width and height.
    EXPECT_EQ(client.right, px(380));
    EXPECT_EQ(client.bottom, px(160));

    const RECT room = client_rect_of(hwnd, window->room_entry);
    const RECT toggle = client_rect_of(hwnd, window->btn_toggle);
    const RECT status = client_rect_of(hwnd, window->status_lbl);
    const RECT close = client_rect_of(hwnd, window->btn_close);
    EXPECT_EQ(room.top, px(12));
    // The right edge of a RECT is exclusive, so the difference is the gap itself.
    EXPECT_EQ(toggle.left, room.right + px(6));
    EXPECT_EQ(toggle.right, client.right - px(12));
    EXPECT_EQ(status.left, px(12));
    EXPECT_EQ(status.right, client.right - px(12));
    EXPECT_EQ(status.top, room.bottom + px(14));
    EXPECT_EQ(close.right, client.right - px(12));
    EXPECT_GE(close.top, status.bottom + px(8));
    EXPECT_LE(close.bottom, client.bottom - px(12));
    EXPECT_TRUE(GetWindowLongPtrW(window->status_lbl, GWL_STYLE) & SS_SUNKEN);

    // The entry is 24 average characters of its own font wide, plus its frame.
    HDC dc = GetDC(hwnd);
    // Without the entry's font selected, the metrics would describe the device context's default
    // font. The old font goes back before the context is released.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(window->room_entry, WM_GETFONT, 0, 0)));
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    // With an average width of 7 at 96 dpi this is 24 * 7 + 8 = 176.
    EXPECT_EQ(room.right - room.left, 24 * tm.tmAveCharWidth + px(8));

    EXPECT_EQ(GetNextDlgTabItem(hwnd, window->room_entry, FALSE), window->btn_toggle);
    EXPECT_EQ(GetNextDlgTabItem(hwnd, window->btn_toggle, FALSE), window->btn_close);
    // Wraps round to the start, so these three controls are the whole cycle and the status line is
    // no tab stop.
    EXPECT_EQ(GetNextDlgTabItem(hwnd, window->btn_close, FALSE), window->room_entry);
}

TEST_F(WindowFixture, ControlsUseTheSystemMessageFont) {
    NONCLIENTMETRICSW metrics{};
    // The call reads the structure's size from this field, so it must be set first.
    metrics.cbSize = sizeof metrics;
    // Asks for the window's own dpi; metrics for another dpi would give a different lfHeight
    // below.
    ASSERT_TRUE(SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi));
    for (HWND control : {window->room_entry, window->btn_toggle, window->status_lbl, window->btn_close}) {
        auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr) << "the bitmap system font";
        LOGFONTW used{};
        ASSERT_TRUE(GetObjectW(font, sizeof used, &used));
        EXPECT_STREQ(used.lfFaceName, metrics.lfMessageFont.lfFaceName);
        EXPECT_EQ(used.lfHeight, metrics.lfMessageFont.lfHeight);
    }
}

TEST_F(WindowFixture, TextsAreUtf16BothWays) {
    EXPECT_EQ(text_of(window->room_entry), L"Z\u00FCrich\u2026");
    EXPECT_EQ(text_of(window->status_lbl), L"Idle.");
    EXPECT_EQ(text_of(window->btn_toggle), L"Connect");

    // The edit control notifies its parent before this call returns, so the room can be checked
    // without pumping.
    SetWindowTextW(window->room_entry, L"\u2205 7");  // as typed: the edit notifies App
    EXPECT_EQ(window->app().room_var(), "\xE2\x88\x85 7");

    window->app().set_status("Room changed \xE2\x86\x92 reconnecting to \xE2\x88\x85\xE2\x80\xA6");
    pump();
    EXPECT_EQ(text_of(window->status_lbl), L"Room changed \u2192 reconnecting to \u2205\u2026");
}

TEST_F(WindowFixture, PostedTasksRunInOrderOrAreFreedWithTheWindow) {
    std::vector<int> ran;
    // Posts from another thread, as a worker does. The tasks run only in pump(), after the join,
    // so `ran` is touched by this thread alone and needs no lock.
    std::thread([&] {
        for (int i = 0; i < 3; ++i) window->post([&ran, i] { ran.push_back(i); });
    }).join();
    pump();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));

    // Queued when the window goes, and posted after it has gone: freed, never run.
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> queued = owned;
    // The move leaves the task as the sole owner, so the weak_ptr expires exactly when the task is
    // freed.
    window->post([owned = std::move(owned), &ran] { ran.push_back(99); });
    DestroyWindow(window->hwnd());
    EXPECT_TRUE(queued.expired());
    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> after = late;
    window->post([late = std::move(late), &ran] { ran.push_back(100); });
    // No pump has run since the post, so the task must have been freed within post() itself.
    EXPECT_TRUE(after.expired());
    pump();
    // Still the first three: neither 99 nor 100 was added.
    EXPECT_EQ(ran.size(), 3u);
}
