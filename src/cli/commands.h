#pragma once

// The commands of brushwick-cli, each in a file of its own, and the one
// table that the dispatch and the help read.

#include "cli/options.h"

#include <QCommandLineParser>
#include <QList>
#include <QString>

namespace bw::cli {

struct Command {
    QString name;
    QString usage;     // after the command name in its own help
    QString synopsis;  // the command's line in the overall help
    QString summary;   // beside the synopsis; a line break continues under it
    QString description;
    bool takes_paths = false;
    bool sorts = false;   // takes the sorting options and sorts first
    bool bursts = false;  // takes the burst options
    void (*add_options)(QCommandLineParser &parser) = nullptr;  // its own options, after the shared ones
    int (*run)(const QCommandLineParser &parser, const SortOptions &opt) = nullptr;
};

Command sort_command();
Command archive_command();
Command undo_command();
Command export_command();
Command models_command();
Command mark_command();

// Every command, in the order the help lists them.
const QList<Command> &command_table();
// nullptr for a name that is no command.
const Command *find_command(const QString &name);

}  // namespace bw::cli
