#pragma once

// The scripted double of the program's dialog seam: widget tests answer message
// boxes and file dialogs without a modal loop and check what was asked.

#include "ui/dialogs.h"

#include <QList>
#include <QString>

namespace bw {

// Installs itself as both handlers while it lives, records every request
// and answers from the queued replies. With nothing queued, a message box answers
// its default button (or Ok when it offers Ok and has no default), and a file dialog
// is cancelled.
class DialogScript {
public:
    DialogScript();
    ~DialogScript();
    DialogScript(const DialogScript &) = delete;
    DialogScript &operator=(const DialogScript &) = delete;

    void push_reply(const MessageReply &reply);
    void push_button(QMessageBox::StandardButton button);
    void push_custom(int custom_index, bool checked = false);
    void push_file(const QString &path);

    QList<MessageRequest> messages;
    QList<FileRequest> files;

private:
    QList<MessageReply> replies_;
    QList<QString> file_replies_;
};

}  // namespace bw
