/*
 * Replaces the program's message boxes and file dialogs with two handlers that record each request
 * and answer from queues. Replies are used in the order they were pushed, so a test queues them
 * before it triggers the dialogs.
 */
#include "dialog_script.h"

namespace bw {

DialogScript::DialogScript()
{
    // The handlers hold this pointer, so the object must stay in place while they are installed;
    // copying is deleted for that reason.
    Dialogs::set_message_handler([this](const MessageRequest &req) {
        messages.append(req);
        if (!replies_.isEmpty())
            return replies_.takeFirst();
        MessageReply r;
        r.checked = req.check_box_checked;
        if (req.default_button != QMessageBox::NoButton)
            r.button = req.default_button;
        else if (req.buttons.testFlag(QMessageBox::Ok) || req.icon == MsgIcon::About)
            r.button = QMessageBox::Ok;
        return r;
    });
    Dialogs::set_file_handler([this](const FileRequest &req) {
        files.append(req);
        return file_replies_.isEmpty() ? QString() : file_replies_.takeFirst();
    });
}

DialogScript::~DialogScript()
{
    // Empty handlers replace the ones that would point to a dead object.
    Dialogs::set_message_handler({});
    Dialogs::set_file_handler({});
}

void DialogScript::push_reply(const MessageReply &reply)
{
    replies_.append(reply);
}

void DialogScript::push_button(QMessageBox::StandardButton button)
{
    MessageReply r;
    r.button = button;
    replies_.append(r);
}

void DialogScript::push_custom(int custom_index, bool checked)
{
    MessageReply r;
    r.custom_index = custom_index;
    r.checked = checked;
    replies_.append(r);
}

void DialogScript::push_file(const QString &path)
{
    file_replies_.append(path);
}

}  // namespace bw
