/*
 * Builds the command list once, on first use, and finds commands by exact name. The list is
 * static, so pointers into it stay valid.
 */
#include "cli/commands.h"

namespace bw::cli {

const QList<Command> &command_table()
{
    static const QList<Command> commands = {sort_command(),   archive_command(), undo_command(),
                                            export_command(), models_command(),  mark_command()};
    return commands;
}

const Command *find_command(const QString &name)
{
    for (const Command &c : command_table()) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

}  // namespace bw::cli
