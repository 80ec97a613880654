#include "ui/app_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <stdexcept>

namespace corvane {

namespace {
constexpr int kTickMs = 250;
constexpr int kRestartDelayMs = 150;
constexpr double kRestartJoinSeconds = 0.1;
constexpr double kCloseJoinSeconds = 0.5;

std::optional<std::string> read_room(WindowBridge& bridge) {
    std::lock_guard lock(bridge.mutex);
    if (!bridge.window) throw std::runtime_error("the window is closed");
    return bridge.room_var;
}

void post_status(WindowBridge& bridge, const std::string& text) {
    std::lock_guard lock(bridge.mutex);  // held while posting, so the window cannot go meanwhile
    if (!bridge.window) return;
    App* window = bridge.window;
    QMetaObject::invokeMethod(
        window, [window, text = QString::fromStdString(text)] { window->show_status(text); }, Qt::QueuedConnection);
}
}  // namespace

App::App(const Settings& settings, std::shared_ptr<const TelemetrySource> source, QWidget* parent)
    : QWidget(parent),
      sender_options_{settings.WORKER_WS, settings.TOKEN, std::move(source)},
      bridge_(std::make_shared<WindowBridge>()),
      status_var_("Idle.") {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Corvane Sender");
    setFixedSize(380, 160);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QFrame(this);
    outer->addWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);

    auto* row1 = new QHBoxLayout;
    row1->setSpacing(0);
    row1->addWidget(new QLabel("Room:", content));
    room_entry = new QLineEdit(QString::fromStdString(settings.DEFAULT_ROOM), content);
    room_entry->setFixedWidth(room_entry->fontMetrics().averageCharWidth() * 24 + 8);
    row1->addSpacing(6);
    row1->addWidget(room_entry);
    row1->addSpacing(6);
    btn_toggle = new QPushButton(content);
    row1->addWidget(btn_toggle, 1);
    column->addLayout(row1);
    column->addSpacing(8);

    status_lbl = new QLabel(status_var_, content);
    status_lbl->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_lbl->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Long texts are cut at the edge rather than widening the fixed window.
    status_lbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addSpacing(6);
    column->addWidget(status_lbl);
    column->addSpacing(8);

    auto* row2 = new QHBoxLayout;
    row2->addStretch(1);
    btn_close = new QPushButton("Close App", content);
    row2->addWidget(btn_close);
    column->addLayout(row2);
    column->addStretch(1);

    bridge_->room_var = settings.DEFAULT_ROOM;
    bridge_->window = this;
    connect(room_entry, &QLineEdit::textChanged, this, [bridge = bridge_](const QString& text) {
        std::lock_guard lock(bridge->mutex);
        bridge->room_var = text.toStdString();
    });
    connect(btn_toggle, &QPushButton::clicked, this, &App::on_toggle);
    connect(btn_close, &QPushButton::clicked, this, &App::on_close);

    worker = make_worker();
    connected_ui(false);
    QTimer::singleShot(kTickMs, this, &App::_tick);
}

App::~App() {
    // From here on the worker's room provider fails and its status texts are dropped.
    std::lock_guard lock(bridge_->mutex);
    bridge_->window = nullptr;
}

std::shared_ptr<SenderWorker> App::make_worker() {
    // The callables hold the bridge, not the window, so a worker that outlives the window stays safe.
    return SenderWorker::create([bridge = bridge_] { return read_room(*bridge); },
                                [bridge = bridge_](const std::string& text) {
                                    try {
                                        post_status(*bridge, text);
                                    } catch (...) {
                                        // A text that cannot be posted is dropped.
                                    }
                                },
                                sender_options_);
}

std::optional<std::string> App::get_room() { return read_room(*bridge_); }

void App::set_status(const std::string& text) {
    try {
        post_status(*bridge_, text);
    } catch (...) {}
}

QString App::room_var() const { return room_entry->text(); }

void App::show_status(const QString& text) {
    status_var_ = text;
    status_lbl->setText(text);
}

void App::connected_ui(bool connected) { btn_toggle->setText(connected ? "Disconnect" : "Connect"); }

void App::on_toggle() {
    if (restart_pending_) {
        // The old worker is winding down and is about to be dropped: never start it again. The press
        // is kept for the fresh worker instead.
        start_after_restart_ = !start_after_restart_;
        connected_ui(start_after_restart_);
        return;
    }
    if (worker->connected) {
        worker->stop();
        restart_pending_ = true;
        start_after_restart_ = false;
        QTimer::singleShot(kRestartDelayMs, this, &App::_restart_ready);
        return;
    }
    worker->start();
    connected_ui(true);
}

void App::_restart_ready() {
    worker->join(kRestartJoinSeconds);
    worker = make_worker();
    restart_pending_ = false;
    connected_ui(false);
    if (start_after_restart_) {
        start_after_restart_ = false;
        worker->start();
        connected_ui(true);
    }
}

void App::on_close() {
    try {
        worker->stop();
    } catch (...) {}
    try {
        worker->join(kCloseJoinSeconds);
    } catch (...) {}
    close();  // the window deletes itself on close
}

void App::_tick() {
    if (!restart_pending_ || !start_after_restart_) connected_ui(worker->connected);
    QTimer::singleShot(kTickMs, this, &App::_tick);
}

}  // namespace corvane
