// What differs between platforms: the file names of the Vulkan implementation,
// whether MoltenVK's settings are put in the environment, how a pipe is opened
// so that no child inherits it, which of the host's descriptors a child keeps,
// how the process environment is reached, how a child process is held,
// signalled and waited for, and how the probe dies with its host.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <crt_externs.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/event.h>
#else
#include <dirent.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
extern char** environ;
#endif

namespace gx::platform {

#ifdef __APPLE__
inline constexpr const char* kOwnCopy = "/libMoltenVK.dylib";
inline constexpr const char* kCandidates[] = {
    "libvulkan.1.dylib",
    "libvulkan.dylib",
    "libMoltenVK.dylib",
    "/usr/local/lib/libvulkan.1.dylib",
    "/opt/homebrew/lib/libvulkan.1.dylib",
    "/opt/homebrew/lib/libMoltenVK.dylib",
};
inline constexpr const char* kNotFound =
    "Vulkan implementation not found (libMoltenVK.dylib / libvulkan.1.dylib; tried ";
// MoltenVK reads its settings from the process environment only.
inline constexpr bool kSetsMoltenVkSettings = true;

// No pipe2 here: the descriptors are marked right after creation.
inline int open_pipe(int fds[2]) {
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

// Every descriptor not named by a file action is closed in the child, standard
// input kept as it is.
inline void keep_standard_descriptors_only(posix_spawn_file_actions_t* actions, short& flags) {
  posix_spawn_file_actions_addinherit_np(actions, 0);
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
}

// A dylib cannot reach environ directly.
inline char** process_environment() { return *_NSGetEnviron(); }

// No process handles: a child is named by its pid alone.
inline int open_process_handle(pid_t) { return -1; }
inline int signal_process(pid_t pid, int, int sig) { return kill(pid, sig); }
inline int wait_process(pid_t pid, int, siginfo_t* info, int options) {
  return waitid(P_PID, static_cast<id_t>(pid), info, options);
}

// No parent-death signal: a thread waits for the host's exit and then kills
// this process; a host gone before the watch began is seen at once (ESRCH).
inline void die_with_parent(pid_t host) {
  const int queue = kqueue();
  if (queue < 0) return;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(host), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  if (kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    if (errno == ESRCH) kill(getpid(), SIGKILL);
    close(queue);
    return;
  }
  pthread_t watcher;
  const auto watch = [](void* q) -> void* {
    struct kevent event;
    while (kevent(static_cast<int>(reinterpret_cast<intptr_t>(q)), nullptr, 0, &event, 1,
                  nullptr) < 0 &&
           errno == EINTR) {
    }
    kill(getpid(), SIGKILL);
    return nullptr;
  };
  if (pthread_create(&watcher, nullptr, watch, reinterpret_cast<void*>(intptr_t{queue})) == 0)
    pthread_detach(watcher);
}
#else
inline constexpr const char* kOwnCopy = "/libvulkan.so.1";
inline constexpr const char* kCandidates[] = {
    "libvulkan.so.1",
    "libvulkan.so",
};
inline constexpr const char* kNotFound =
    "Vulkan implementation not found (libvulkan.so.1 / libvulkan.so; tried ";
// No MoltenVK: the host's environment is left exactly as it is.
inline constexpr bool kSetsMoltenVkSettings = false;

// Close-on-exec from the start, so that no process the host starts meanwhile inherits it.
inline int open_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

// Everything above standard error is closed in the child: the host's files,
// sockets and locks stay the host's, whether marked close-on-exec or not.
inline void keep_standard_descriptors_only(posix_spawn_file_actions_t* actions, short&) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  // Without closefrom: each descriptor open now, as /proc lists it.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  for (dirent* e; (e = readdir(dir)) != nullptr;) {
    const int fd = atoi(e->d_name);
    if (fd > 2 && fd != dirfd(dir)) posix_spawn_file_actions_addclose(actions, fd);
  }
  closedir(dir);
#endif
}

inline char** process_environment() { return environ; }

// A pidfd names the child itself, so that no process that later reuses its pid
// can be signalled or waited for through it; -1 where the kernel has none
// (before 5.3, or a sandbox that refuses the call): the pid is used then.
inline int open_process_handle(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
}
inline int signal_process(pid_t pid, int handle, int sig) {
  if (handle < 0) return kill(pid, sig);
  return static_cast<int>(syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0u));
}
inline int wait_process(pid_t pid, int handle, siginfo_t* info, int options) {
  if (handle < 0) return waitid(P_PID, static_cast<id_t>(pid), info, options);
  return waitid(P_PIDFD, static_cast<id_t>(handle), info, options);
}

// The kernel kills this process when the thread that started it ends (the
// host's thread, which stays in the probe until the child has ended). A parent
// other than the host is a wrapper the host started, in this process's group,
// or whoever took this process over when the host died before the call: then
// it dies at once.
inline void die_with_parent(pid_t host) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const pid_t parent = getppid();
  if (parent != host && getpgid(parent) != getpgrp()) raise(SIGKILL);
}
#endif

// The host's pid, in the probe child's environment, for the child to die with.
inline constexpr const char* kProbeParent = "VORN_VULKAN_PROBE_PARENT";

// Probe executable, relative to the library's directory, in search order.
inline constexpr const char* kProbePaths[] = {
    "/vorn_vulkan_probe",
    "/../MacOS/vorn_vulkan_probe",
};

}  // namespace gx::platform
