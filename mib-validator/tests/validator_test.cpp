// corvane-mib-validator, started by the runner as the daemon starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/json/record.hpp"
#include "libs/mib/bundle/helper.hpp"
#include "libs/mib/bundle/process.hpp"
#include "libs/mib/smi/tests/support.hpp"
#include "libs/mib/smi/tests/real_bundles.hpp"
#include "libs/mib/smi/validate.hpp"
#include "tests/support/paths.hpp"

namespace corvane::mib {
namespace {

namespace fs = std::filesystem;
using helper::process::run_validator_helper;

// Owns one fresh directory for a test's bundle. The destructor removes it with whatever it holds,
// including links and FIFOs a test puts there, so it also cleans up when an ASSERT returns early.
class BundleDir {
public:
    BundleDir() {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array rather than a pointer to a literal.
        char tmpl[] = "/tmp/corvane-mib-validator-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~BundleDir() { fs::remove_all(path_); }
    // Binary mode keeps bytes such as 0xE9 or NUL as they are. The stream is a temporary, so the
    // file is flushed and closed before write returns and a program started next reads it whole.
    void write(const SourceFile& f) const { std::ofstream(path_ / f.filename, std::ios::binary) << f.bytes; }
    const fs::path& path() const { return path_; }
    // Collects the entries whose name starts with a dot. The iterator itself skips "." and "..",
    // so a clean directory gives an empty list.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_))
            if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
        return out;
    }

private:
    fs::path path_;
};

// Keeps the order of the files, so the program is handed the names in the same order as the
// library gets the sources.
std::vector<std::string> names_of(const std::vector<SourceFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.filename);
    return out;
}

// The program's report is the library's, byte for byte.
TEST(Validator, ReportEqualsTheLibrarys) {
    // The first bundle has an import that resolves inside it, one from NOWHERE-MIB, which it does
    // not hold, and a lone 0xE9 byte, which is not valid UTF-8. The second is a single module
    // built with 520 as its noise argument.
    std::vector<std::vector<SourceFile>> bundles{
        {{"a.mib", test_support::smiv2_module("A-MIB", {"bmibId FROM B-MIB"}, "", "Caf\xe9")},
         {"b.mib", test_support::smiv2_module("B-MIB", {"Gone FROM NOWHERE-MIB"})}},
        {{"n.mib", test_support::minor_noise_module(520)}},
    };
    // The deepest chain allowed: libsmi holds each file of the chain open
    // while it loads the next, under the program's limit of 32 descriptors.
    std::vector<SourceFile> chain;
    // The files run from c0.mib to c15.mib, and only i = 15 passes true, marking the end of the
    // chain.
    for (int i = 0; i < 16; ++i)
        chain.push_back({"c" + std::to_string(i) + ".mib", test_support::chain_link(i, i == 15)});
    bundles.push_back(chain);
    if (!test_support::netsnmp_modules().missing) bundles.push_back(test_support::netsnmp_modules().files);
    for (const auto& files : bundles) {
        BundleDir dir;
        for (const auto& f : files) dir.write(f);
        auto answer =
            run_validator_helper(corvane::test_support::mib_validator_program(), dir.path().string(), names_of(files));
        ASSERT_TRUE(answer) << answer.error().message();
        // The streamed message is evaluated only when the assertion fails, so error is not
        // dereferenced for an answer whose status is ok.
        ASSERT_EQ(answer->status, helper::HelperStatus::ok) << answer->error->message;
        auto library = validate_bundle(files);
        ASSERT_TRUE(library) << library.error().message();
        EXPECT_EQ(json::to_compact(*answer->report), json::to_compact(*library));
        EXPECT_EQ(answer->report->modules.size(), library->modules.size());
        EXPECT_TRUE(dir.leftovers().empty());
    }
}

TEST(Validator, ErrorAnswers) {
    BundleDir dir;
    dir.write({"good.mib", test_support::smiv2_module("GOOD-MIB")});
    dir.write({"A\xff\xfe.mib", test_support::smiv2_module("NAMED-MIB")});
    dir.write({"big.mib", std::string(3 * 1024 * 1024, 'x')});
    dir.write({"none.mib", "-- nothing here\n"});
    dir.write({"empty.mib", ""});
    std::string late_nul(3 * 1024 * 1024, 'x');
    // Offset 2'500'000 lies past the per-file limit of 2097152, in a file as large as big.mib. The
    // expected answer names the NUL and not the size, so the NUL has to be found beyond the limit
    // and reported first.
    late_nul[2'500'000] = '\0';
    dir.write({"late-nul.mib", late_nul});
    std::vector<std::string> sixty_five, over_sum;
    // None of these 65 files is written. The expected answer is about the count, so the count has
    // to be checked before a missing file is noticed.
    for (int i = 0; i < 65; ++i) sixty_five.push_back("f" + std::to_string(i) + ".mib");
    // Each file is exactly at its own limit, so only the sum can fail: 9 * 2097152 is 18874368,
    // while eight such files would give just the allowed 16777216.
    for (int i = 0; i < 9; ++i) {
        over_sum.push_back("two" + std::to_string(i) + ".mib");
        dir.write({over_sum.back(), std::string(max_file_bytes, 'y')});
    }
    // The link points at a good module in the same directory, so the expected failure comes from
    // the link itself and not from its target.
    fs::create_symlink(dir.path() / "good.mib", dir.path() / "link.mib");
    // Nothing opens this FIFO for writing. A plain blocking open for reading would wait forever,
    // so the case also shows that the program does not hang on one.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.mib").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> files;
        std::string expected;
    };
    // The expected texts also fix which fault wins: empty.mib is reported although the name after
    // it is invalid too. In the raw strings \xff is four visible characters, the escaped form in
    // the message, while the file name holds the byte itself.
    const Case cases[] = {
        {{"good.mib", "../good.mib"}, R"(invalid_bundle: invalid MIB filename "../good.mib")"},
        {{"good.mib", "A\xff\xfe.mib"}, R"(invalid_bundle: MIB filename "A\xff\xfe.mib" is not UTF-8)"},
        {{"good.mib", "missing.mib"},
         R"(unreadable_file: could not read MIB file "missing.mib": No such file or directory (os error 2))"},
        {{"link.mib"},
         R"(unreadable_file: could not read MIB file "link.mib": Too many levels of symbolic links (os error 40))"},
        {{"fifo.mib"}, R"(unreadable_file: MIB file "fifo.mib" is not a regular file)"},
        {{"good.mib", "big.mib"},
         R"(invalid_bundle: MIB file "big.mib" contains 3145728 bytes; per-file limit is 2097152)"},
        {{"none.mib"}, R"(invalid_bundle: MIB file "none.mib" does not contain a loadable module definition)"},
        {{"good.mib", "good.mib"}, R"(invalid_bundle: duplicate MIB filename "good.mib")"},
        {{}, "invalid_bundle: a MIB bundle must contain at least one file"},
        {{"empty.mib", "../x.mib"}, R"(invalid_bundle: MIB file "empty.mib" is empty)"},
        {{"late-nul.mib"}, R"(invalid_bundle: MIB file "late-nul.mib" contains binary NUL bytes)"},
        {sixty_five, "invalid_bundle: MIB bundle contains 65 files; limit is 64"},
        {over_sum, "invalid_bundle: MIB bundle contains 18874368 bytes; total limit is 16777216"},
    };
    for (const auto& c : cases) {
        auto answer =
            run_validator_helper(corvane::test_support::mib_validator_program(), dir.path().string(), c.files);
        ASSERT_TRUE(answer) << answer.error().message();
        ASSERT_TRUE(answer->error) << c.expected;
        EXPECT_EQ(answer->error->code + ": " + answer->error->message, c.expected);
    }
    auto missing_dir =
        run_validator_helper(corvane::test_support::mib_validator_program(), (dir.path() / "nope").string(), {"a.mib"});
    ASSERT_TRUE(missing_dir);
    EXPECT_EQ(missing_dir->error->code, "unreadable_file");
    EXPECT_TRUE(dir.leftovers().empty());
}

TEST(Validator, Usage) {
    for (const char* args : {"", " --directory", " --dir /tmp a.mib"}) {
        std::string out;
        // Runs the program through the shell without the runner, so the raw output and exit status
        // can be checked. The three argument strings give no arguments, an option without its
        // value and an unknown option.
        FILE* p =
            ::popen((std::string(corvane::test_support::mib_validator_program()) + args + " 2>/dev/null").c_str(), "r");
        ASSERT_TRUE(p);
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        int status = ::pclose(p);
        auto answer = json::from_text<helper::HelperResponse>(out);
        ASSERT_TRUE(answer) << out;
        EXPECT_EQ(answer->error->code, "usage") << args;
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
}

}  // namespace
}  // namespace corvane::mib

namespace corvane::mib {
namespace {

// Every entry of a directory, hidden ones too.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The iterator's order is unspecified, so two listings can be compared with == only once
    // sorted.
    std::ranges::sort(names);
    return names;
}

// Waits until `pid` catches SIGPROF (its handler is in place); false when
// the process is gone first.
bool catches_sigprof(pid_t pid) {
    for (;;) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        if (!status.is_open()) return false;
        // SigCgt is a hexadecimal mask in which signal n is bit n - 1. With SIGPROF 27, as on x86
        // Linux, bit 26 is tested. substr(7) drops the label and stoull skips the blank after it.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigCgt:") && ((std::stoull(line.substr(7), nullptr, 16) >> (SIGPROF - 1)) & 1))
                return true;
    }
}

const std::string cpu_answer =
    R"({"version":1,"status":"error","report":null,"error":{"code":"cpu_limit","message":"MIB validation exceeded its CPU time budget"}})";

// The program's own CPU budget: SIGPROF (which ITIMER_PROF raises at 4.5 s)
// makes it answer cpu_limit and exit 1, whatever it was doing. The signal is
// sent by hand once the handler is in place, while the largest bundle loads.
// Its scratch goes to the directory it was handed as descriptor 4.
TEST(Validator, CpuBudgetAnswer) {
    BundleDir dir;
    std::vector<std::string> names;
    for (const auto& f : test_support::largest_bundle()) {
        dir.write(f);
        names.push_back(f.filename);
    }
    // Taken after the bundle is written and before the program starts, so a later difference can
    // only come from the run.
    const auto before = listing(dir.path());
    BundleDir scratch;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        // dup2 leaves the new descriptor without close-on-exec, so it stays open across execv. The
        // child leaves through _exit, because returning would run the BundleDir destructors and
        // delete the parent's directories.
        int held = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
        if (held < 0 || ::dup2(held, helper::scratch_descriptor) < 0) ::_exit(126);
        std::vector<std::string> args{corvane::test_support::mib_validator_program(), "--directory",
                                      dir.path().string()};
        args.insert(args.end(), names.begin(), names.end());
        // The pointers refer into the strings of args, so args must be complete before this loop
        // and unchanged until execv, which also needs the closing null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The default action of SIGPROF ends the process, so a signal sent before the handler is in
    // place would kill the program without an answer.
    ASSERT_TRUE(catches_sigprof(pid));
    ::kill(pid, SIGPROF);
    std::string answer;
    char buf[4096];
    // read returns 0 only after the last write end of the pipe is closed. That is why the parent
    // closed its own copy first; otherwise this loop would not end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(answer, cpu_answer + "\n");
    EXPECT_EQ(listing(dir.path()), before);
}

// Through the runner, as the daemon starts it: stopped by its CPU budget
// mid-load, the validator leaves the bundle's directory exactly as it was,
// and the runner removes the scratch directory it handed over.
TEST(Validator, StoppedByItsBudgetLeavesNoScratchAnywhere) {
    BundleDir dir;
    std::vector<std::string> names;
    for (const auto& f : test_support::largest_bundle()) {
        dir.write(f);
        names.push_back(f.filename);
    }
    const auto before = listing(dir.path());
    // A placeholder, since the real answer is assigned by the runner thread. It is read only after
    // join, so the two threads do not race on it.
    std::expected<helper::HelperResponse, helper::process::HelperRunError> answer =
        std::unexpected(helper::process::HelperRunError::Collect{0});
    std::thread runner([&] {
        answer = run_validator_helper(corvane::test_support::mib_validator_program(), dir.path().string(), names);
    });
    // The runner's child: the only process whose parent is this one.
    pid_t child = -1;
    while (child < 0) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string line;
            // Skips entries that are not processes and processes that ended after the directory
            // was listed.
            if (!std::getline(stat, line)) continue;
            // The command name stands in parentheses and may itself hold spaces or ")", so parsing
            // starts after the last one. From "42 (a) b) S 17 ..." the rest is "S 17 ...", which
            // gives state S and parent 17.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == ::getpid()) child = std::stoi(e.path().filename().string());
        }
    }
    ASSERT_TRUE(catches_sigprof(child));
    std::error_code ec;
    // Read while the child is alive, because its /proc entry goes away with it. The link names the
    // directory behind descriptor 4.
    const fs::path scratch = fs::read_symlink(fs::path("/proc") / std::to_string(child) / "fd" / "4", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_NE(scratch.parent_path(), dir.path());
    ::kill(child, SIGPROF);
    // The checks below need both the finished answer and the runner's cleanup, so they wait for
    // the thread to end.
    runner.join();
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(json::to_compact(*answer), cpu_answer);
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_FALSE(fs::exists(scratch)) << scratch;
}

}  // namespace
}  // namespace corvane::mib
