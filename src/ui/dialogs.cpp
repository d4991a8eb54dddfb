/*
 * Shows modal message boxes and file pickers, or passes the same request to a handler if one has
 * been installed. The message helpers fill a MessageRequest and go through Dialogs::message, which
 * picks the handler or the real QMessageBox; the two file functions make that choice themselves.
 * Both handlers are process-wide state without a lock, so a handler has to be set before the calls
 * it should answer.
 */
#include "ui/dialogs.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QPushButton>

namespace bw {

namespace {

// The static is built on first use and returned by reference, so the setter assigns to the same
// object that message() tests and calls.
Dialogs::MessageHandler &message_handler()
{
    static Dialogs::MessageHandler h;
    return h;
}

Dialogs::FileHandler &file_handler()
{
    static Dialogs::FileHandler h;
    return h;
}

QMessageBox::Icon qt_icon(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::Information: return QMessageBox::Information;
    case MsgIcon::Warning: return QMessageBox::Warning;
    case MsgIcon::Critical: return QMessageBox::Critical;
    case MsgIcon::Question: return QMessageBox::Question;
    case MsgIcon::About: return QMessageBox::NoIcon;
    }
    return QMessageBox::NoIcon;
}

MessageReply run_real_box(const MessageRequest &req)
{
    MessageReply reply;
    // QMessageBox::about returns nothing, so Ok is reported; the buttons, check box and default of
    // the request are not used on this path.
    if (req.icon == MsgIcon::About) {
        QMessageBox::about(req.parent, req.title, req.text);
        reply.button = QMessageBox::Ok;
        return reply;
    }

    QMessageBox box(qt_icon(req.icon), req.title, req.text, QMessageBox::NoButton, req.parent);
    QList<QAbstractButton *> custom;
    for (const MsgButton &b : req.custom_buttons) {
        QPushButton *button = box.addButton(b.text, b.role);
        // A focused auto-default button would take Enter from the default one.
        button->setAutoDefault(false);
        // The order matches req.custom_buttons, so a position in this list can go back to the
        // caller as custom_index.
        custom.append(button);
    }
    // Has to come before the lookups below: box.button() gives null for a standard button not yet
    // in the box, and its text or default would be skipped.
    box.setStandardButtons(req.buttons);
    for (const auto &[which, text] : req.button_texts) {
        if (QAbstractButton *b = box.button(which))
            b->setText(text);
    }
    if (req.default_button != QMessageBox::NoButton) {
        box.setDefaultButton(req.default_button);
        // Focus on the default, so the visible focus mark and Enter agree.
        if (QAbstractButton *def = box.button(req.default_button))
            def->setFocus();
    }
    if (req.escape_button != QMessageBox::NoButton)
        box.setEscapeButton(req.escape_button);
    QCheckBox *check = nullptr;
    if (!req.check_box_text.isEmpty()) {
        check = new QCheckBox(req.check_box_text, &box);
        check->setChecked(req.check_box_checked);
        box.setCheckBox(check);
        if (!req.checked_text.isEmpty()) {
            // The state was set before toggled is connected, so the starting text has to be chosen
            // here.
            box.setText(req.check_box_checked ? req.checked_text : req.text);
            // The box keeps its size: a button that moves under the pointer invites a wrong click.
            QObject::connect(check, &QCheckBox::toggled, &box, [&box, req](bool on) {
                const QSize before = box.size();
                box.setText(on ? req.checked_text : req.text);
                // Takes the larger width and height: 400x150 before and 380x170 after gives
                // 400x170.
                box.setFixedSize(before.expandedTo(box.size()));
            });
        }
    }

    box.exec();

    QAbstractButton *clicked = box.clickedButton();
    // A standard button, or no button at all, gives -1. Clicking the second custom button gives 1
    // and leaves reply.button at its initial value.
    reply.custom_index = int(custom.indexOf(clicked));
    if (clicked && reply.custom_index < 0)
        reply.button = box.standardButton(clicked);
    reply.checked = check && check->isChecked();
    return reply;
}

}  // namespace

// Replaces the previous handler; an empty one brings the real boxes back.
void Dialogs::set_message_handler(MessageHandler handler)
{
    message_handler() = std::move(handler);
}

void Dialogs::set_file_handler(FileHandler handler)
{
    file_handler() = std::move(handler);
}

MessageReply Dialogs::message(const MessageRequest &request)
{
    if (message_handler())
        return message_handler()(request);
    return run_real_box(request);
}

// Buttons stay at the MessageRequest defaults and the reply is dropped, as these boxes only
// inform.
static void simple_box(MsgIcon icon, QWidget *parent, const QString &title, const QString &text)
{
    MessageRequest req;
    req.parent = parent;
    req.icon = icon;
    req.title = title;
    req.text = text;
    Dialogs::message(req);
}

void Dialogs::information(QWidget *parent, const QString &title, const QString &text)
{
    simple_box(MsgIcon::Information, parent, title, text);
}

void Dialogs::warning(QWidget *parent, const QString &title, const QString &text)
{
    simple_box(MsgIcon::Warning, parent, title, text);
}

void Dialogs::critical(QWidget *parent, const QString &title, const QString &text)
{
    simple_box(MsgIcon::Critical, parent, title, text);
}

void Dialogs::about(QWidget *parent, const QString &title, const QString &text)
{
    simple_box(MsgIcon::About, parent, title, text);
}

QMessageBox::StandardButton Dialogs::question(QWidget *parent, const QString &title, const QString &text,
                                              QMessageBox::StandardButton default_button)
{
    MessageRequest req;
    req.parent = parent;
    req.icon = MsgIcon::Question;
    req.title = title;
    req.text = text;
    req.buttons = QMessageBox::Yes | QMessageBox::No;
    req.default_button = default_button;
    return message(req).button;
}

// Any reply other than Yes counts as a refusal.
bool Dialogs::confirm(QWidget *parent, const QString &title, const QString &text,
                      QMessageBox::StandardButton default_button)
{
    return question(parent, title, text, default_button) == QMessageBox::Yes;
}

// A cancelled Qt dialog gives an empty string, which callers must tell apart from a chosen folder.
QString Dialogs::existing_directory(QWidget *parent, const QString &caption, const QString &dir)
{
    const FileRequest req{parent, FileDialogKind::ExistingDirectory, caption, dir, QString()};
    if (file_handler())
        return file_handler()(req);
    return QFileDialog::getExistingDirectory(parent, caption, dir, QFileDialog::ShowDirsOnly);
}

QString Dialogs::save_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                const QString &filter)
{
    const FileRequest req{parent, FileDialogKind::SaveFileName, caption, dir, filter};
    if (file_handler())
        return file_handler()(req);
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

}  // namespace bw
