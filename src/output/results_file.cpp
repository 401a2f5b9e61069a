#include "output/results_file.h"

#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The temporary file and the name it takes at commit; both set before
// gv_temp_present, which the signal handler reads.
static char *gp_temp_path = nullptr;
static char *gp_target_path = nullptr;
static const char *gp_target_name = nullptr; // as given with -o, for messages
static volatile sig_atomic_t gv_temp_present = 0;

static char *copy_text(const char *text, size_t length)
{
    char *copy = allocate_array<char>(length + 1, "gp_temp_path", "OpenResultsFile");
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// "<folder>/.<name>.dorv-XXXXXX" beside `path`; long names are cut so that
// the temporary name stays within the usual 255-byte limit.
static char *temporary_template(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const size_t folder_length = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    const char *name = path + folder_length;
    size_t name_length = std::strlen(name);
    if (name_length > 200) name_length = 200;
    static const char SUFFIX[] = ".dorv-XXXXXX";
    const size_t length = folder_length + 1 + name_length + sizeof(SUFFIX) - 1;
    char *text = allocate_array<char>(length + 1, "gp_temp_path", "OpenResultsFile");
    std::memcpy(text, path, folder_length);
    text[folder_length] = '.';
    std::memcpy(text + folder_length + 1, name, name_length);
    std::memcpy(text + folder_length + 1 + name_length, SUFFIX, sizeof(SUFFIX));
    return text;
}

static void discard_after_error()
{
    if (discard_results_file())
        std::fprintf(stderr, "* Error : results not written, \"%s\" left as it was\n",
                     gp_target_name);
}

static void block_stop_signals(int how)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(how, &signals, nullptr);
}

// The mode fopen would leave: an existing file keeps its own, a new one gets
// 0666 less the umask.
static mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool OpenResultsFile(const char *target)
{
    const size_t target_length = std::strlen(target);
    if (target_length == 0 || target[target_length - 1] == '/') return false;
    // A symbolic link keeps pointing at the results: the file it names is the
    // one replaced. A dangling link is written through, as fopen would.
    struct stat link_status;
    const bool is_link = lstat(target, &link_status) == 0 && S_ISLNK(link_status.st_mode);
    char *resolved = is_link ? realpath(target, nullptr) : nullptr;
    const char *path = resolved != nullptr ? resolved : target;

    struct stat status;
    const bool exists = stat(path, &status) == 0;
    if ((exists && !S_ISREG(status.st_mode)) || (is_link && resolved == nullptr)) {
        std::free(resolved);
        if (exists && S_ISDIR(status.st_mode)) return false;
        FILE *stream = std::fopen(target, "w");
        if (stream == nullptr) return false;
        gv_param.output_stream = stream;
        return true;
    }
    if (exists && access(path, W_OK) != 0) {
        std::free(resolved);
        return false;
    }
    char *temp_path = temporary_template(path);
    char *target_path = copy_text(path, std::strlen(path));
    char *target_name = copy_text(target, std::strlen(target));
    std::free(resolved);
    // No stop signal until the handler knows of the new file.
    block_stop_signals(SIG_BLOCK);
    const int descriptor = mkstemp(temp_path);
    if (descriptor < 0) {
        block_stop_signals(SIG_UNBLOCK);
        std::free(temp_path);
        std::free(target_path);
        std::free(target_name);
        return false;
    }
    if (exists) {
        if (status.st_uid != geteuid() || status.st_gid != getegid())
            (void)!fchown(descriptor, status.st_uid, status.st_gid);
        (void)fchmod(descriptor, status.st_mode & 07777);
    } else {
        (void)fchmod(descriptor, new_file_mode());
    }
    FILE *stream = fdopen(descriptor, "w");
    if (stream == nullptr) {
        unlink(temp_path);
        close(descriptor);
        block_stop_signals(SIG_UNBLOCK);
        std::free(temp_path);
        std::free(target_path);
        std::free(target_name);
        return false;
    }
    gp_temp_path = temp_path;
    gp_target_path = target_path;
    gp_target_name = target_name;
    gv_temp_present = 1;
    block_stop_signals(SIG_UNBLOCK);
    set_error_cleanup(discard_after_error);
    gv_param.output_stream = stream;
    return true;
}

bool discard_results_file()
{
    if (gv_temp_present == 0) return false;
    gv_temp_present = 0;
    unlink(gp_temp_path);
    return true;
}

[[noreturn]] static void commit_failed(int error_number)
{
    block_stop_signals(SIG_UNBLOCK);
    fatal_error("unable to write the results: %s\n", std::strerror(error_number));
}

void commit_results_file()
{
    if (gv_temp_present == 0) return;
    FILE *stream = gv_param.output_stream;
    errno = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream)) commit_failed(errno != 0 ? errno : EIO);
    // EINVAL: a file system that has nothing to sync; the data is written.
    if (fsync(fileno(stream)) != 0 && errno != EINVAL) commit_failed(errno);
    // A stop signal between the rename and the end of the bookkeeping would
    // find the results complete but still call them unwritten.
    block_stop_signals(SIG_BLOCK);
    gv_param.output_stream = nullptr;
    if (std::fclose(stream) != 0) commit_failed(errno != 0 ? errno : EIO);
    if (rename(gp_temp_path, gp_target_path) != 0) commit_failed(errno);
    gv_temp_present = 0;
    set_error_cleanup(nullptr);
    block_stop_signals(SIG_UNBLOCK);
}

// Async-signal-safe writes only below.
static void write_text(const char *text)
{
    size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

extern "C" void stop_signal_handler(int signal_number)
{
    const char *name = signal_number == SIGINT    ? "SIGINT"
                       : signal_number == SIGTERM ? "SIGTERM"
                                                  : "SIGHUP";
    const bool removed = discard_results_file();
    if (take_progress_line()) write_text("\n");
    write_text("* Error : stopped by ");
    write_text(name);
    if (removed) {
        write_text(", results not written, \"");
        write_text(gp_target_name);
        write_text("\" left as it was");
    }
    write_text("\n");
    _exit(128 + signal_number);
}

void install_stop_signal_handlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = stop_signal_handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    // A signal ignored from the start (nohup, a background job of a shell)
    // stays ignored, as the caller asked.
    static const int STOP_SIGNALS[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int signal_number : STOP_SIGNALS) {
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}
