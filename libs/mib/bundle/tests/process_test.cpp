/*
 * Runs real programs through the validator runner and compares the outcome with exact texts.
 * Scripts writes throwaway shell scripts that play the validator, outcome folds a response or an
 * error into one string, and a separate probe program reports the environment it was started in.
 * The later tests cover endings the program does not choose, by deadline or CPU limit, and then
 * call the status formatter and the capped pipe reader directly. The tests need /bin/sh, /proc and
 * a writable /tmp.
 */
#include "libs/mib/bundle/process.hpp"
#include "tests/support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvane::mib::helper::process {
namespace {

namespace fs = std::filesystem;

// Owns a temporary directory and deletes it with everything inside on destruction, so a returned
// program path is usable only while the object lives.
class Scripts {
public:
    Scripts() {
        char tmpl[] = "/tmp/corvane-mib-runner-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    ~Scripts() { fs::remove_all(dir_); }
    // A shell script, mode 0700.
    std::string script(const std::string& name, const std::string& body, fs::perms mode = fs::perms::owner_all) {
        fs::path p = dir_ / name;
        // The temporary stream closes at the end of this statement. That matters because Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        // Setting the mode after creation gives exactly these bits; a mode given at creation would
        // be cut by the umask, which could remove the group or other write bit a test depends on.
        fs::permissions(p, mode);
        return p.string();
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// These strings are initialised from top to bottom, so ok_answer may use report_json. None
// contains a single quote, which lets the scripts wrap them in single quotes for echo and printf.
const std::string report_json =
    R"({"installable":true,"bundle_sha256":"d","total_bytes":1,"files":[],"modules":[],"diagnostics":[],)"
    R"("diagnostics_truncated":false,"unresolved":[],"unresolved_truncated":false,"blocking_issues":[]})";
const std::string ok_answer = R"({"version":1,"status":"ok","report":)" + report_json + "}";
const std::string error_answer = R"({"version":1,"status":"error","error":{"code":"c","message":"m"}})";

// Reading r->error here relies on the runner having checked the response: an error status is
// accepted only with exactly one error present.
std::string outcome(const std::expected<HelperResponse, HelperRunError>& r) {
    if (!r) return r.error().message();
    return r->status == HelperStatus::ok ? "ok" : "error " + r->error->code + ": " + r->error->message;
}

TEST(Runner, ProgramSeesOnlyWhatTheContractGives) {
    auto r = run_validator_helper(corvane::test_support::built("libs/mib/bundle/mib_runner_probe"), "/some/dir",
                                  {"a.mib", "b b.mib"});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->error);
    // The name with a space arrives as one argument, so no shell splits it. Limits read soft/hard:
    // 268435456 is 256 MiB and 4194304 is 4 MiB. Descriptor 4 is the scratch directory, and any
    // other number in the list would be a descriptor leaked from the test process.
    EXPECT_EQ(r->error->message,
              "argv=--directory|/some/dir|a.mib|b b.mib;env=;core=0/0;cpu=5/5;as=268435456/268435456;"
              "fsize=4194304/4194304;nofile=32/32;fds=0,1,2,4,;group_leader=1;no_new_privs=1;stdin_null=1");
}

// The program is checked in this order before anything starts.
TEST(Runner, RefusesProgramsInOrder) {
    Scripts s;
    std::string good = s.script("good", "echo '" + error_answer + "'; exit 1");
    fs::create_symlink(good, s.dir() / "link");
    std::string group_writable = s.script("gw", "exit 0", fs::perms::owner_all | fs::perms::group_write);
    std::string other_writable = s.script("ow", "exit 0", fs::perms::owner_all | fs::perms::others_write);
    std::string foreign = s.script("foreign", "echo '" + ok_answer + "'");
    // Only root can give a file away; without it that row checks our own file.
    const bool foreign_owned = ::chown(foreign.c_str(), 65534, 65534) == 0;
    // The owner can read and write this one but not execute it.
    std::string not_executable = s.script("noexec", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        std::string program;
        std::string expected;
    };
    // The link row points at the good script, so it is refused for being a link and not for its
    // target. When the foreign row has really changed owner the test runs as root, which the
    // kernel would let execute the file, so the refusal has to come from the runner's own
    // ownership check.
    const Case cases[] = {
        {(s.dir() / "missing").string(),
         "could not start MIB validator helper: No such file or directory (os error 2)"},
        {(s.dir() / "link").string(), "MIB validator helper is not a regular non-symbolic-link file"},
        {s.dir().string(), "MIB validator helper is not a regular non-symbolic-link file"},
        {group_writable, "could not start MIB validator helper: Permission denied (os error 13)"},
        {other_writable, "could not start MIB validator helper: Permission denied (os error 13)"},
        {foreign, foreign_owned ? "could not start MIB validator helper: Permission denied (os error 13)" : "ok"},
        {not_executable, "could not start MIB validator helper: Permission denied (os error 13)"},
        {good, "error c: m"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(run_validator_helper(c.program, "/d", {})), c.expected) << c.program;
}

TEST(Runner, AnswersAgainstTheProtocol) {
    Scripts s;
    // Trailing spaces are valid JSON white space, so padding changes only the byte count. The
    // total must not be below the answer's length, or the unsigned subtraction wraps.
    auto pad = [](const std::string& answer, std::size_t total) {
        return answer + std::string(total - answer.size(), ' ');
    };
    const HelperLimits small{1000, 100, std::chrono::seconds(20)};
    struct Case {
        const char* what;
        std::string body;
        std::string expected;
    };
    // An ok answer needs exit status 0 and an error answer needs any other ending, a signal
    // included. The words "exit status" appear twice in some texts because exit_status_text
    // supplies its own prefix. In the last row the background sleep inherits stdout and holds the
    // pipe open for 1000 seconds, yet the answer must arrive within the 20 second deadline.
    const Case cases[] = {
        {"ok", "echo '" + ok_answer + "'", "ok"},
        {"error answer with exit 1", "echo '" + error_answer + "'; exit 1", "error c: m"},
        {"error answer, killed by a signal", "echo '" + error_answer + "'; kill -9 $$", "error c: m"},
        {"trailing white space", "printf '%s \\n\\n' '" + ok_answer + "'", "ok"},
        {"unknown extra key", "echo '{\"version\":1,\"extra\":[1],\"status\":\"ok\",\"report\":" + report_json + "}'",
         "ok"},
        {"stdout exactly at its cap", "printf '%s' '" + pad(ok_answer, 1000) + "'", "ok"},
        {"stdout one byte over", "printf '%s' '" + pad(ok_answer, 1001) + "'",
         "MIB validator helper output exceeded 1000 bytes"},
        {"stderr exactly at its cap", "head -c 100 /dev/zero >&2; echo '" + error_answer + "'; exit 1", "error c: m"},
        {"stderr one byte over", "head -c 101 /dev/zero >&2; echo '" + error_answer + "'; exit 1",
         "MIB validator helper returned an invalid protocol response: stderr exceeded 100 bytes"},
        {"both over: stdout wins", "head -c 101 /dev/zero >&2; head -c 1001 /dev/zero",
         "MIB validator helper output exceeded 1000 bytes"},
        {"nothing on stdout", "exit 0",
         "MIB validator helper returned an invalid protocol response: EOF while parsing a value at line 1 column 0"},
        {"second value", "echo '" + ok_answer + " {}'", "MIB validator helper returned an invalid protocol response: "},
        {"status missing", "echo '{\"version\":1}'; exit 1",
         "MIB validator helper returned an invalid protocol response: missing field `status`"},
        {"status not a string", "echo '{\"version\":1,\"status\":1}'; exit 1",
         "MIB validator helper returned an invalid protocol response: invalid type: integer `1`, expected variant "
         "identifier"},
        {"version 2",
         "echo '{\"version\":2,\"status\":\"error\",\"error\":{\"code\":\"c\",\"message\":\"m\"}}'; exit 1",
         "MIB validator helper returned an invalid protocol response: unsupported version 2"},
        {"ok with a null report", "echo '{\"version\":1,\"status\":\"ok\",\"report\":null}'",
         "MIB validator helper returned an invalid protocol response: ok response did not contain exactly one report"},
        {"error with a report too",
         "echo '{\"version\":1,\"status\":\"error\",\"report\":" + report_json +
             ",\"error\":{\"code\":\"c\",\"message\":\"m\"}}'; exit 1",
         "MIB validator helper returned an invalid protocol response: error response did not contain exactly one "
         "error"},
        {"error answer, exit 0", "echo '" + error_answer + "'",
         "MIB validator helper returned an invalid protocol response: exit status exit status: 0 disagreed with "
         "response status (empty stderr)"},
        {"ok answer, exit 3, stderr", "echo x >&2; echo '" + ok_answer + "'; exit 3",
         "MIB validator helper returned an invalid protocol response: exit status exit status: 3 disagreed with "
         "response status (bounded stderr was present)"},
        {"a child keeps stdout open", "/bin/sleep 1000 & echo '" + error_answer + "'; exit 1", "error c: m"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string program = s.script("case" + std::to_string(n++), c.body);
        std::string got = outcome(run_validator_helper_with_limits(program, "/d", {}, small));
        // Comparing the start lets a row such as "second value" stop after the fixed prefix and
        // leave the parser's own wording open.
        EXPECT_TRUE(got.starts_with(c.expected)) << c.what << "\n got: " << got;
    }
}

TEST(Runner, DeadlineKillsAProgramThatWritesWithoutEnd) {
    Scripts s;
    // The first program passes the 2 MiB stdout cap quickly, yet the deadline is what gets
    // reported, so overflow alone does not end the run. The second writes nothing. With exec the
    // shell is replaced, leaving a single process to kill.
    for (const char* body : {"exec /usr/bin/yes", "exec /bin/sleep 1000"}) {
        std::string program = s.script("endless", body);
        auto r = run_validator_helper_with_limits(program, "/d", {}, {2'097'152, 65'536, std::chrono::seconds(1)});
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().message(), "MIB validator helper exceeded its 1s deadline") << body;
        fs::remove(program);
    }
    EXPECT_EQ(HelperRunError(HelperRunError::Deadline{HelperLimits{}.deadline}).message(),
              "MIB validator helper exceeded its 8s deadline");
}

// The program gets a private scratch directory as descriptor 4 and the
// runner removes it, with what the program wrote there, however the program
// ends: an answer, a kill at the deadline, a death by signal.
TEST(Runner, ScratchIsRemovedHoweverTheProgramEnds) {
    Scripts s;
    const fs::path bundle = s.dir() / "bundle";
    fs::create_directory(bundle);
    std::ofstream(bundle / "A-MIB.mib") << "A-MIB DEFINITIONS ::= BEGIN END\n";
    // Lies outside the bundle directory, so that recording the path does not disturb the listing
    // checked at the end. The script's steps are joined with &&, so a step that fails also skips
    // the first command of the ending. The nested directory and the symbolic link make removal
    // deal with more than plain files.
    const fs::path seen = s.dir() / "seen";
    // Records where descriptor 4 leads, fills it, then ends as the row says.
    const std::string fill = "/bin/readlink /proc/$$/fd/4 > " + seen.string() +
                             " && /bin/mkdir /proc/$$/fd/4/.copy && echo x > /proc/$$/fd/4/.copy/A-MIB && "
                             "/bin/ln -s .copy/A-MIB /proc/$$/fd/4/A-MIB && ";
    struct Case {
        std::string ending;
        std::string outcome;
    };
    const Case cases[] = {
        {"echo '" + error_answer + "'; exit 1", "error c: m"},
        {"exec /bin/sleep 1000", "MIB validator helper exceeded its 1s deadline"},
        {"kill -9 $$", "MIB validator helper returned an invalid protocol response: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        // Without this, a path left by the previous row could pass for this row's.
        fs::remove(seen);
        std::string program = s.script("fills" + std::to_string(n++), fill + c.ending);
        auto r = run_validator_helper_with_limits(program, bundle.string(), {"A-MIB.mib"},
                                                  {2'097'152, 65'536, std::chrono::seconds(1)});
        EXPECT_TRUE(outcome(r).starts_with(c.outcome)) << outcome(r);
        std::ifstream in(seen);
        std::string scratch;
        ASSERT_TRUE(std::getline(in, scratch));
        // An empty or relative path would make the next check pass without proving anything.
        EXPECT_TRUE(scratch.starts_with("/")) << scratch;
        EXPECT_FALSE(fs::exists(scratch)) << scratch;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(bundle)) left.push_back(e.path().filename().string());
        // The bundle directory must come out as it went in, with nothing from the scratch left in
        // it.
        EXPECT_EQ(left, std::vector<std::string>{"A-MIB.mib"});
    }
}

// At 5 s of CPU time the kernel ends the program with SIGKILL (soft and hard
// limits are equal), whatever it answered before.
TEST(Runner, CpuLimitKills) {
    Scripts s;
    // The loop uses only shell built-ins, so all the CPU time is charged to one process. The
    // answer is complete and valid, yet the run is refused because ok disagrees with a death by
    // signal.
    std::string program = s.script("spin", "echo '" + ok_answer + "'; while :; do :; done");
    // The deadline is far above 5 seconds so that the CPU limit strikes first, even on a busy
    // machine.
    auto r = run_validator_helper_with_limits(program, "/d", {}, {2'097'152, 65'536, std::chrono::seconds(120)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "MIB validator helper returned an invalid protocol response: exit status signal: 9 (SIGKILL) disagreed "
              "with response status (empty stderr)");
}

TEST(Runner, ExitStatusTexts) {
    // In a wait status the exit code sits in the second byte, so 3 << 8 is 768. The low seven bits
    // hold the signal, and 0x80 marks a core dump: 11 | 0x80 is 139.
    EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
    EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(CappedReader, KeepsTheCapAndReadsToTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The reader takes over the read end, so the test closes only the write end.
    auto reader = spawn_capped_reader(sys::UniqueFd(fds[0]), 10);
    ASSERT_TRUE(reader);
    std::string data(100'000, 'z');  // more than a pipe holds: the reader must drain it
    // The full count comes back only if the reader keeps draining after its ten bytes; one that
    // stopped early would leave this call blocked. The write end must then be closed before
    // join_reader, since the thread reads until end of file.
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    auto out = join_reader(std::move(*reader));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->bytes, std::string(10, 'z'));
    EXPECT_TRUE(out->exceeded);
}

}  // namespace
}  // namespace corvane::mib::helper::process
