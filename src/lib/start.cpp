/*
 * Builds the Context on its own pthread with a context_stack_size stack and joins it at once. The
 * builder's result, or its exception text, comes back through a Job on the caller's stack. start
 * reports a failure as one line on standard error and returns fatal_status; otherwise it passes
 * the builder and context to the shell function and returns that function's status.
 */
#include "lib/start.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

namespace bridge::app {

namespace {

// Lives on build_on_context_thread's stack; the join before it is read keeps it alive for as long
// as the thread runs.
struct Job {
  const ContextBuilder* build;
  std::optional<std::expected<Context, std::string>> result;
};

// No exception may leave a pthread start routine, so each one is caught here and stored as error
// text.
void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

// Start-up messages stay on one line whatever the failure text holds.
std::string one_line(std::string text) {
  // "a\r\nb" becomes "a  b", one space for each of the two characters.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::expected<Context, ContextError> build_on_context_thread(const ContextBuilder& build) {
  Job job{&build, std::nullopt};
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    return std::unexpected(ContextError{true, std::strerror(err)});
  }
  // If setting the stack size fails, pthread_create is skipped but the attributes are still
  // destroyed, and err is reported as a thread failure.
  int err = pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread{};
  if (err == 0) err = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(ContextError{true, std::strerror(err)});
  pthread_join(thread, nullptr);
  // "no result" only appears if run_job stored nothing. thread_failed is false because the thread
  // did run.
  if (!job.result || !*job.result) {
    return std::unexpected(ContextError{false, job.result ? job.result->error() : "no result"});
  }
  return std::move(**job.result);
}

int start(Builder builder, const ContextBuilder& build, const ShellMain& shell) {
  auto context = build_on_context_thread(build);
  if (!context) {
    if (context.error().thread_failed) {
      // The "8MiB" in the text matches context_stack_size, 8 * 1024 * 1024 bytes.
      std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", one_line(context.error().text).c_str());
    } else {
      std::fprintf(stderr, "creating the static application configuration failed: %s\n",
                   one_line(context.error().text).c_str());
    }
    // Flushed before returning, so the line is written even if the process ends right after.
    std::fflush(stderr);
    return fatal_status;
  }
  return shell(std::move(builder), std::move(*context));
}

}  // namespace bridge::app
