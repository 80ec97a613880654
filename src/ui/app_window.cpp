/*
 * Builds the sender's window from Qt widgets and passes edits and clicks on to App, which answers
 * through the AppView overrides at the end. Tasks from worker threads come in through post and
 * delayed ones through run_after; both run on the thread the window lives in. The widgets must
 * exist before App is created, and App must go before they do.
 */
#include "ui/app_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace corvane {

AppWindow::AppWindow(std::string initial_room, SenderOptions options, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Corvane Sender");
    setFixedSize(380, 160);
    build_layout();

    // Filled before textChanged is connected, as the handler uses app_, which is still null here;
    // App receives the same text through its constructor.
    room_entry->setText(QString::fromStdString(initial_room));
    // App's constructor already sets the status text and caption, so build_layout must have run.
    // The cast is made here because AppView is a private base, which make_unique could not convert
    // to.
    app_ = std::make_unique<App>(static_cast<AppView&>(*this), std::move(initial_room), std::move(options));
    connect(room_entry, &QLineEdit::textChanged, this,
            [this](const QString& text) { app_->room_edited(text.toStdString()); });
    connect(btn_toggle, &QPushButton::clicked, this, [this] { app_->on_toggle(); });
    connect(btn_close, &QPushButton::clicked, this, [this] { app_->on_close(); });
}

AppWindow::~AppWindow() {
    // Before any widget goes: from here on worker texts are dropped and the room provider fails.
    app_.reset();
}

void AppWindow::build_layout() {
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
    room_entry = new QLineEdit(content);
    room_entry->setFixedWidth(room_entry->fontMetrics().averageCharWidth() * 24 + 8);
    row1->addSpacing(6);
    row1->addWidget(room_entry);
    row1->addSpacing(6);
    btn_toggle = new QPushButton(content);
    row1->addWidget(btn_toggle, 1);
    column->addLayout(row1);
    column->addSpacing(8);

    status_lbl = new QLabel(content);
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
}

void AppWindow::post(std::function<void()> task) {
    // Thread-safe; a task still queued when the window is deleted is dropped with it.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// With this as the context object, a timer still pending when the window is deleted never runs its
// task.
void AppWindow::run_after(int ms, std::function<void()> task) { QTimer::singleShot(ms, this, std::move(task)); }

void AppWindow::set_caption(const std::string& utf8) { btn_toggle->setText(QString::fromStdString(utf8)); }

void AppWindow::set_status_text(const std::string& utf8) { status_lbl->setText(QString::fromStdString(utf8)); }

// Deletion follows from WA_DeleteOnClose through the event loop, so the click handler that led
// here can still return into a living button.
void AppWindow::destroy_window() { close(); }

}  // namespace corvane
