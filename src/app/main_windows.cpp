// Start-up on Windows: settings, the telemetry source and a bounded wait for the simulator, then the window.
// A GUI program: no console, nothing printed.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "app/settings.h"
#include "app/startup.h"
#include "sender/sender_worker.h"
#include "ui/utf16.h"
#include "ui/win32_window.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    // The environment read as UTF-16 and kept as UTF-8, so a room or token outside the ANSI code page survives.
    std::map<std::string, std::string> values;
    const corvane::Settings settings = corvane::Settings::from_environment([&values](const char* name) -> const char* {
        const wchar_t* value = _wgetenv(corvane::to_utf16(name).c_str());
        if (!value) return nullptr;
        return values.insert_or_assign(name, corvane::to_utf8(value)).first->second.c_str();
    });

    // Asio waits on an I/O completion port here, its default on Windows; there is nothing to choose.

    std::shared_ptr<corvane::TelemetrySource> source = corvane::create_telemetry_source();
    source->startup();
    corvane::wait_for_simulator(
        *source, [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });

    int status = 1;
    try {
        corvane::Win32Window window(instance, settings.DEFAULT_ROOM,
                                    corvane::SenderOptions{settings.WORKER_WS, settings.TOKEN, source});
        status = window.run(show);
    } catch (...) {
        MessageBoxW(nullptr, L"Corvane Sender could not open its window.", L"Corvane Sender", MB_OK | MB_ICONERROR);
    }
    // A worker thread that is still running (the close box does not stop it) ends with the process, without
    // static destructors and OpenSSL's exit handlers that it could run into half-way through a send.
    std::fflush(nullptr);
    std::_Exit(status);
}
