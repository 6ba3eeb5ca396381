// A stand-in validator that reports what it was started with: its answer is
// an error whose message lists argv, the environment, limits, descriptors,
// process group, no-new-privileges and standard input.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

std::string limit(int resource) {
    rlimit l{};
    getrlimit(resource, &l);
    return std::to_string(l.rlim_cur) + "/" + std::to_string(l.rlim_max);
}

}  // namespace

int main(int argc, char** argv) {
    std::string m = "argv=";
    for (int i = 1; i < argc; ++i) m += std::string(i > 1 ? "|" : "") + argv[i];
    m += ";env=";
    for (char** e = environ; *e; ++e) m += std::string(*e) + ",";
    m += ";core=" + limit(RLIMIT_CORE) + ";cpu=" + limit(RLIMIT_CPU) + ";as=" + limit(RLIMIT_AS) +
         ";fsize=" + limit(RLIMIT_FSIZE) + ";nofile=" + limit(RLIMIT_NOFILE);
    m += ";fds=";
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) m += std::to_string(fd) + ",";
    m += ";group_leader=" + std::to_string(getpgid(0) == getpid());
    m += ";no_new_privs=" + std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    struct stat in {
    }, null{};
    fstat(0, &in);
    stat("/dev/null", &null);
    m += ";stdin_null=" + std::to_string(S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev);
    for (char& c : m)
        if (c == '"' || c == '\\') c = '_';
    std::printf("{\"version\":1,\"status\":\"error\",\"error\":{\"code\":\"probe\",\"message\":\"%s\"}}\n", m.c_str());
    return 3;
}
