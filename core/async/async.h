// Standalone Asio with C++20 coroutines, plus the primitives it lacks: waits that follow the
// replaceable clock, select, time-out, tasks and join sets, watched values, notify, semaphore,
// bounded channels, one-shot replies and a blocking pool.
#pragma once

#include "core/async/channel.h"
#include "core/async/pool.h"
#include "core/async/sync.h"
#include "core/async/task.h"
#include "core/async/time.h"
#include "core/async/wait.h"
