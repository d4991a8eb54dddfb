#pragma once

// The worker threads of the business layer: sorting, archiving and undo.

#include "core/file_workers.h"
#include "core/sort_worker.h"
