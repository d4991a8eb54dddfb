#pragma once

// Every message box and standard file dialog of the program goes through here, so
// that widget tests can answer them without a modal loop and check what was asked.

#include <QList>
#include <QMessageBox>
#include <QString>

#include <functional>
#include <utility>

class QWidget;

namespace bw {

enum class MsgIcon { Information, Warning, Critical, Question, About };

struct MsgButton {
    QString text;
    QMessageBox::ButtonRole role = QMessageBox::ActionRole;
};

struct MessageRequest {
    QWidget *parent = nullptr;
    MsgIcon icon = MsgIcon::Information;
    QString title;
    QString text;
    // Added to the box first, in this order, before the standard buttons. They
    // never take Enter: only a click or Space presses them.
    QList<MsgButton> custom_buttons;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    // Texts of standard buttons in our own language, where Qt's translation
    // loaded at start may be another one (the restart question).
    QList<std::pair<QMessageBox::StandardButton, QString>> button_texts;
    // The button Escape presses; NoButton leaves it to QMessageBox.
    QMessageBox::StandardButton escape_button = QMessageBox::NoButton;
    // The box's own check box; none when the label is empty.
    QString check_box_text;
    bool check_box_checked = false;
    // The text while the check box is ticked, when ticking it changes what the
    // box says; empty keeps `text` either way.
    QString checked_text;
};

struct MessageReply {
    // The standard button that closed the box, NoButton when a custom button did or
    // when the box was closed otherwise (Escape without an escape button).
    QMessageBox::StandardButton button = QMessageBox::NoButton;
    // Index into MessageRequest::custom_buttons of the custom button that closed it, or -1.
    int custom_index = -1;
    // State of the check box when the box closed.
    bool checked = false;
};

enum class FileDialogKind { ExistingDirectory, SaveFileName };

struct FileRequest {
    QWidget *parent = nullptr;
    FileDialogKind kind = FileDialogKind::ExistingDirectory;
    QString caption;
    QString dir;  // start folder, or proposed file name for SaveFileName
    QString filter;
};

class Dialogs {
public:
    using MessageHandler = std::function<MessageReply(const MessageRequest &)>;
    // Returns the chosen path, or an empty text for a cancelled dialog.
    using FileHandler = std::function<QString(const FileRequest &)>;

    // An empty handler restores the real Qt dialogs.
    static void set_message_handler(MessageHandler handler);
    static void set_file_handler(FileHandler handler);

    static MessageReply message(const MessageRequest &request);

    static void information(QWidget *parent, const QString &title, const QString &text);
    static void warning(QWidget *parent, const QString &title, const QString &text);
    static void critical(QWidget *parent, const QString &title, const QString &text);
    // Yes and No; returns the button that closed the box (NoButton for Escape).
    static QMessageBox::StandardButton question(QWidget *parent, const QString &title,
                                                const QString &text,
                                                QMessageBox::StandardButton default_button = QMessageBox::No);
    // Convenience: true only when the answer to question() was Yes.
    static bool confirm(QWidget *parent, const QString &title, const QString &text,
                        QMessageBox::StandardButton default_button = QMessageBox::No);
    // Qt's standard About box.
    static void about(QWidget *parent, const QString &title, const QString &text);

    static QString existing_directory(QWidget *parent, const QString &caption, const QString &dir);
    static QString save_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                  const QString &filter);
};

}  // namespace bw
