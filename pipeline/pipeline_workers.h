// Threads for the stages of a run: a body run on several threads at once (the calling thread
// among them), and a loop over independent items shared out between threads. An exception of
// any thread is raised on the calling thread once every thread has ended.
#pragma once

#include <cstdint>
#include <functional>

// The CPU time the calling thread has used, in nanoseconds.
std::int64_t ThreadCpuNs();

// The number of processors this process may run on (at least 1).
std::int32_t AvailableProcessors();

// Runs Body(0) on the calling thread and Body(1) .. Body(Threads - 1) on threads of their own,
// and waits for all. The first exception thrown (in the order of the thread numbers) is raised
// afterwards; OnError runs on the thread that caught an exception, right away, so that the
// others can be told to stop.
void RunOnThreads(std::int32_t Threads, const std::function<void(std::int32_t Thread)> &Body,
                  const std::function<void()> &OnError = nullptr);

// Calls Item(0) .. Item(Count - 1), each once, on up to Threads threads.
void ParallelFor(std::int32_t Count, std::int32_t Threads, const std::function<void(std::int32_t Index)> &Item);
