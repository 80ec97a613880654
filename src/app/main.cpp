// Start-up: settings, the telemetry source and a bounded wait for the simulator, then the window.
#include <QApplication>
#include <QPointer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/settings.h"
#include "app/startup.h"
#include "sender/sender_worker.h"
#include "ui/app_window.h"

int main(int, char** argv) {
    const corvane::Settings settings = corvane::Settings::from_environment();

    // Asio picks its own event loop kind per platform; there is nothing to choose here.

    std::shared_ptr<corvane::TelemetrySource> source = corvane::create_telemetry_source();
    source->startup();
    corvane::wait_for_simulator(
        *source, [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });

    int qt_argc = 1;  // the program takes no arguments, Qt's included
    QApplication app(qt_argc, argv);
    QPointer<corvane::AppWindow> window = new corvane::AppWindow(
        settings.DEFAULT_ROOM, corvane::SenderOptions{settings.WORKER_WS, settings.TOKEN, source});
    window->show();
    const int status = app.exec();
    delete window.data();  // if the close has not deleted it yet

    // A worker thread that is still running (the window manager's close does not stop it) ends with the
    // process. Leaving without static destructors and OpenSSL's exit handlers means it can never run into
    // them half-way through a send.
    std::fflush(nullptr);
    std::_Exit(status);
}
