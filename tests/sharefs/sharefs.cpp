// A FUSE file system for the tests: a passthrough of one folder that behaves as a network share does.
//
//   sharefs [--refuse-rename-flags] <folder> <mount point> <control socket>
//
// - A rename with RENAME_EXCHANGE is refused with EINVAL, as NFS and CIFS refuse it; with the option every
//   rename flag is (NFS also refuses RENAME_NOREPLACE).
// - Nothing is cached in the kernel beyond what an open file's pages hold, so that each look is a request.
// - While stopped, a call of a process that is being killed ends with EINTR (NFS's calls are killable), so a
//   program can end whatever its threads wait for.
// - Commands, one line each on the control socket (a Unix stream socket), each answered "ok" or "error ...":
//     stop                         every request from now on waits (as a share that stops answering)
//     go                           answer again; the waiting requests go on
//     eio <op> <pattern> [count]   requests <op> (read, write, open, any) on paths matching the shell
//                                  pattern (relative to the root, starting with "/") fail with EIO, the
//                                  next <count> times, or until "clear" when no count is given; for read,
//                                  <count> opens of such a file, each failing every read of the open file
//     clear                        drop every eio rule
//     waiting                      answers "ok <n>": the requests held by "stop" at this moment
//     ping                         answers "ok"
// It prints "ready" on its standard output once mounted, and unmounts when it gets SIGTERM or SIGINT, or when
// the process that started it ends.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class Op { read, write, open, any };

struct EioRule {
    Op op;
    std::string pattern;
    long remaining; // < 0: until cleared
};

struct State {
    int root = -1;
    bool refuseAllRenameFlags = false;
    std::atomic<bool> stopped{false};
    std::atomic<int> waiting{0};
    std::atomic<bool> ending{false};
    std::mutex rulesLock;
    std::vector<EioRule> rules;
};

State g;

// Whether the thread that asked is being killed (its SIGKILL pending), as the process's end kills its
// threads.
bool dying(pid_t tid) {
    FILE *status = std::fopen(("/proc/" + std::to_string(tid) + "/status").c_str(), "r");
    if (!status)
        return true; // gone already
    char line[256];
    bool killed = false;
    while (std::fgets(line, sizeof line, status)) {
        unsigned long long mask = 0;
        if ((std::sscanf(line, "SigPnd: %llx", &mask) == 1 ||
             std::sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
            (mask & (1ULL << (SIGKILL - 1))))
            killed = true;
    }
    std::fclose(status);
    return killed;
}

// Holds a request while the share is stopped; 0 when it may go on. A thread killed meanwhile gets EINTR, as a
// stuck call on NFS ends for a process that is killed: the kernel tells of the kill with an interrupt.
// Polls, so that the end of the file system releases it too.
int gate() {
    if (!g.stopped.load())
        return 0;
    ++g.waiting;
    int result = 0;
    while (g.stopped.load() && !g.ending.load()) {
        if (fuse_interrupted() && dying(fuse_get_context()->pid)) {
            result = -EINTR;
            break;
        }
        usleep(10000);
    }
    --g.waiting;
    return result;
}

// Whether a request fails with EIO.
bool failsWithEio(Op op, const char *path) {
    std::lock_guard lock(g.rulesLock);
    for (auto it = g.rules.begin(); it != g.rules.end(); ++it) {
        if (it->op == Op::read && it->remaining > 0)
            continue; // taken by opens, see noteOpened
        if ((it->op != Op::any && it->op != op) || fnmatch(it->pattern.c_str(), path, 0) != 0)
            continue;
        if (it->remaining > 0 && --it->remaining == 0)
            g.rules.erase(it);
        return true;
    }
    return false;
}

// Opened files whose reads fail (a counted read rule matched when they were opened).
std::set<uint64_t> failingHandles;

bool handleFails(uint64_t fh) {
    std::lock_guard lock(g.rulesLock);
    return failingHandles.count(fh) > 0;
}

// After a successful open: marks the handle when a counted read rule takes it. A counted read rule is used up
// by opens for reading, not by reads: the kernel asks again by itself after a failed read, so one read call
// may be several requests.
void noteOpened(const char *path, fuse_file_info *fi) {
    std::lock_guard lock(g.rulesLock);
    failingHandles.erase(fi->fh);
    if ((fi->flags & O_ACCMODE) == O_WRONLY)
        return;
    for (auto it = g.rules.begin(); it != g.rules.end(); ++it) {
        if (it->op != Op::read || it->remaining <= 0 || fnmatch(it->pattern.c_str(), path, 0) != 0)
            continue;
        failingHandles.insert(fi->fh);
        if (--it->remaining == 0)
            g.rules.erase(it);
        return;
    }
}

// The path below the root folder, for the *at calls.
std::string rel(const char *path) {
    return path[0] == '/' && path[1] == 0 ? std::string(".") : std::string(".") + path;
}

int err(int result) {
    return result < 0 ? -errno : result;
}

void *fsInit(fuse_conn_info *, fuse_config *cfg) {
    cfg->use_ino = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->hard_remove = 1;
    // The kernel's interrupts reach gate() as this signal (its handler is set in main).
    cfg->intr = 1;
    cfg->intr_signal = SIGUSR1;
    return nullptr;
}

int fsGetattr(const char *path, struct stat *st, fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    if (fi)
        return err(fstat(static_cast<int>(fi->fh), st));
    return err(fstatat(g.root, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int fsReadlink(const char *path, char *buf, size_t size) {
    if (const int held = gate())
        return held;
    const ssize_t n = readlinkat(g.root, rel(path).c_str(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = 0;
    return 0;
}

int fsReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
              fuse_readdir_flags) {
    if (const int held = gate())
        return held;
    const int fd = openat(g.root, rel(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -errno;
    }
    while (dirent *e = readdir(dir)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags{}))
            break;
    }
    closedir(dir);
    return 0;
}

int fsMknod(const char *path, mode_t mode, dev_t dev) {
    if (const int held = gate())
        return held;
    return err(mknodat(g.root, rel(path).c_str(), mode, dev));
}

int fsMkdir(const char *path, mode_t mode) {
    if (const int held = gate())
        return held;
    return err(mkdirat(g.root, rel(path).c_str(), mode));
}

int fsUnlink(const char *path) {
    if (const int held = gate())
        return held;
    return err(unlinkat(g.root, rel(path).c_str(), 0));
}

int fsRmdir(const char *path) {
    if (const int held = gate())
        return held;
    return err(unlinkat(g.root, rel(path).c_str(), AT_REMOVEDIR));
}

int fsSymlink(const char *target, const char *path) {
    if (const int held = gate())
        return held;
    return err(symlinkat(target, g.root, rel(path).c_str()));
}

int fsRename(const char *from, const char *to, unsigned int flags) {
    if (const int held = gate())
        return held;
    if ((flags & RENAME_EXCHANGE) || (flags && g.refuseAllRenameFlags))
        return -EINVAL;
    return err(renameat2(g.root, rel(from).c_str(), g.root, rel(to).c_str(), flags));
}

int fsLink(const char *from, const char *to) {
    if (const int held = gate())
        return held;
    return err(linkat(g.root, rel(from).c_str(), g.root, rel(to).c_str(), 0));
}

int fsChmod(const char *path, mode_t mode, fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    if (fi)
        return err(fchmod(static_cast<int>(fi->fh), mode));
    return err(fchmodat(g.root, rel(path).c_str(), mode, 0));
}

int fsChown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    if (fi)
        return err(fchown(static_cast<int>(fi->fh), uid, gid));
    return err(fchownat(g.root, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fsTruncate(const char *path, off_t size, fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    if (fi)
        return err(ftruncate(static_cast<int>(fi->fh), size));
    const int fd = openat(g.root, rel(path).c_str(), O_WRONLY);
    if (fd < 0)
        return -errno;
    const int r = err(ftruncate(fd, size));
    close(fd);
    return r;
}

int fsUtimens(const char *path, const struct timespec tv[2], fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    if (fi)
        return err(futimens(static_cast<int>(fi->fh), tv));
    return err(utimensat(g.root, rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int fsOpen(const char *path, fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    if (failsWithEio(Op::open, path))
        return -EIO;
    const int fd = openat(g.root, rel(path).c_str(), fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    noteOpened(path, fi);
    return 0;
}

int fsCreate(const char *path, mode_t mode, fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    if (failsWithEio(Op::open, path))
        return -EIO;
    const int fd = openat(g.root, rel(path).c_str(), fi->flags, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    noteOpened(path, fi);
    return 0;
}

int fsRead(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    if (handleFails(fi->fh) || failsWithEio(Op::read, path))
        return -EIO;
    const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fsWrite(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    if (failsWithEio(Op::write, path))
        return -EIO;
    const ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fsStatfs(const char *, struct statvfs *st) {
    if (const int held = gate())
        return held;
    return err(fstatvfs(g.root, st));
}

// Not held by "stop": the kernel sends it on its own after the last close, and nothing waits for its answer.
int fsRelease(const char *, fuse_file_info *fi) {
    {
        std::lock_guard lock(g.rulesLock);
        failingHandles.erase(fi->fh);
    }
    close(static_cast<int>(fi->fh));
    return 0;
}

int fsFsync(const char *, int datasync, fuse_file_info *fi) {
    if (const int held = gate())
        return held;
    const int fd = static_cast<int>(fi->fh);
    return err(datasync ? fdatasync(fd) : fsync(fd));
}

int fsOpendir(const char *path, fuse_file_info *) {
    if (const int held = gate())
        return held;
    struct stat st {};
    if (fstatat(g.root, rel(path).c_str(), &st, 0) < 0)
        return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int fsAccess(const char *path, int mask) {
    if (const int held = gate())
        return held;
    return err(faccessat(g.root, rel(path).c_str(), mask, 0));
}

Op opNamed(const std::string &name, bool *ok) {
    *ok = true;
    if (name == "read")
        return Op::read;
    if (name == "write")
        return Op::write;
    if (name == "open")
        return Op::open;
    if (name == "any")
        return Op::any;
    *ok = false;
    return Op::any;
}

std::string answer(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = line.find(' ', at);
        const std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!word.empty())
            words.push_back(word);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    if (words.empty())
        return "error empty command";
    const std::string &cmd = words[0];
    if (cmd == "ping" && words.size() == 1)
        return "ok";
    if (cmd == "stop" && words.size() == 1) {
        g.stopped = true;
        return "ok";
    }
    if (cmd == "go" && words.size() == 1) {
        g.stopped = false;
        return "ok";
    }
    if (cmd == "waiting" && words.size() == 1)
        return "ok " + std::to_string(g.waiting.load());
    if (cmd == "clear" && words.size() == 1) {
        std::lock_guard lock(g.rulesLock);
        g.rules.clear();
        return "ok";
    }
    if (cmd == "eio" && (words.size() == 3 || words.size() == 4)) {
        bool ok = false;
        const Op op = opNamed(words[1], &ok);
        if (!ok)
            return "error unknown operation " + words[1];
        long count = -1;
        if (words.size() == 4) {
            char *end = nullptr;
            count = std::strtol(words[3].c_str(), &end, 10);
            if (*end != 0 || count <= 0)
                return "error bad count " + words[3];
        }
        std::lock_guard lock(g.rulesLock);
        g.rules.push_back({op, words[2], count});
        return "ok";
    }
    return "error unknown command " + line;
}

void serveClient(int client) {
    std::string pending;
    char buf[512];
    for (;;) {
        const ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::string reply = answer(line) + "\n";
            if (write(client, reply.data(), reply.size()) < 0)
                break;
        }
    }
    close(client);
}

int listenOn(const char *path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "sharefs: control socket path too long: %s\n", path);
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    unlink(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 8) < 0) {
        std::fprintf(stderr, "sharefs: cannot listen on %s: %s\n", path, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<char *> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--refuse-rename-flags") == 0)
            g.refuseAllRenameFlags = true;
        else
            positional.push_back(argv[i]);
    }
    if (positional.size() != 3) {
        std::fprintf(stderr,
                     "usage: sharefs [--refuse-rename-flags] <folder> <mount point> <control socket>\n");
        return 2;
    }
    // The signal that tells a held request of an interrupt only has to wake it.
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    sigaction(SIGUSR1, &wake, nullptr);
    // Ends (and unmounts) with the test that started it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    g.root = open(positional[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g.root < 0) {
        std::fprintf(stderr, "sharefs: cannot open %s: %s\n", positional[0], std::strerror(errno));
        return 1;
    }
    const int control = listenOn(positional[2]);
    if (control < 0)
        return 1;

    fuse_operations ops{};
    ops.init = fsInit;
    ops.getattr = fsGetattr;
    ops.readlink = fsReadlink;
    ops.readdir = fsReaddir;
    ops.opendir = fsOpendir;
    ops.mknod = fsMknod;
    ops.mkdir = fsMkdir;
    ops.unlink = fsUnlink;
    ops.rmdir = fsRmdir;
    ops.symlink = fsSymlink;
    ops.rename = fsRename;
    ops.link = fsLink;
    ops.chmod = fsChmod;
    ops.chown = fsChown;
    ops.truncate = fsTruncate;
    ops.utimens = fsUtimens;
    ops.open = fsOpen;
    ops.create = fsCreate;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.statfs = fsStatfs;
    ops.release = fsRelease;
    ops.fsync = fsFsync;
    ops.access = fsAccess;

    // Other users (the tests may drop privileges) may use the mount when the caller is root.
    char prog[] = "sharefs";
    char opt[] = "-o";
    char opts[] = "fsname=sharefs,subtype=sharefs,default_permissions";
    char allowOther[] = "-oallow_other";
    std::vector<char *> fuseArgv{prog, opt, opts};
    if (geteuid() == 0)
        fuseArgv.push_back(allowOther);
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuseArgv.size()), fuseArgv.data());
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs) {
        std::fprintf(stderr, "sharefs: fuse_new failed\n");
        return 1;
    }
    if (fuse_mount(fs, positional[1]) != 0) {
        std::fprintf(stderr, "sharefs: cannot mount on %s\n", positional[1]);
        fuse_destroy(fs);
        return 1;
    }
    fuse_session *se = fuse_get_session(fs);
    fuse_set_signal_handlers(se);

    std::thread([control] {
        for (;;) {
            const int client = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            std::thread(serveClient, client).detach();
        }
    }).detach();

    std::printf("ready\n");
    std::fflush(stdout);

    fuse_loop_config *cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_cfg_set_idle_threads(cfg, 8);
    const int rc = fuse_loop_mt(fs, cfg);
    fuse_loop_cfg_destroy(cfg);
    g.ending = true;
    fuse_remove_signal_handlers(se);
    fuse_unmount(fs);
    fuse_destroy(fs);
    unlink(positional[2]);
    return rc < 0 ? 1 : 0;
}
