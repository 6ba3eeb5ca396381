// The authorities file of the deliveries: read once per version of the file
// rather than once per connection (parsing a system bundle costs more CPU
// than the rest of a delivery), and each new version trusted from the next
// delivery on.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "libs/sys/fd.hpp"
#include "src/notifications/channels.hpp"
#include "src/notifications/tests/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::notifications {
namespace {

using test_support::peers;

// Serves both as the file to write and as the name opens() looks for. It has no directory part
// because inotify reports names relative to the watched directory.
constexpr const char* bundle_name = "bundle.pem";

// Gives each test a bundle file of its own in a temporary directory and an inotify watch that
// counts how often the file is opened. The watch sees opens by any code in this process, so the
// deliveries need no hook for the count.
class TrustBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip inside SetUp also keeps the test body from running, so the body can rely on the
        // peers being up.
        if (!peers().skip_reason.empty()) GTEST_SKIP() << "SKIPPED: " << peers().skip_reason;
        auto dir = corvane::test_support::TempDir::create("corvane-notify-trust");
        ASSERT_TRUE(dir) << dir.error();
        dir_.emplace(std::move(*dir));
        const auto trusted = corvane::test_support::read_file(peers().ca_file);
        const auto foreign = corvane::test_support::read_file(peers().foreign_ca_file);
        ASSERT_TRUE(trusted && foreign);
        trusted_ = *trusted;
        foreign_ = *foreign;
        ASSERT_TRUE(dir_->write(bundle_name, trusted_));
        watch_ = sys::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(watch_) << "inotify_init1 failed";
        // The directory is watched, not the file: a watch on the file would stay with the old
        // inode once another file is renamed over it, and later opens would go uncounted.
        ASSERT_GE(::inotify_add_watch(watch_.get(), dir_->path().c_str(), IN_OPEN), 0);
    }

    // How often the bundle was opened since the last call.
    int opens() {
        // Drains the queue. The descriptor is non-blocking, so read fails as soon as no event is
        // left, and that ends the loop.
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(watch_.get(), buffer, sizeof buffer);
            if (n <= 0) return count;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events about the directory itself carry no name and have len 0. The name is
                // padded with null bytes, so it is compared as a C string and not over its full
                // len.
                if ((event->mask & IN_OPEN) != 0 && event->len > 0 && std::string(event->name) == bundle_name) ++count;
                // Records vary in length: a fixed header followed by len bytes of padded name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::string bundle() const { return (dir_->path() / bundle_name).string(); }

    std::optional<corvane::test_support::TempDir> dir_;
    sys::UniqueFd watch_;
    std::string trusted_, foreign_;
};

TEST_F(TrustBundleTest, ReadOncePerVersionOfTheFileAndEachVersionHonoured) {
    const std::string https = "https://127.0.0.1:" + std::to_string(peers().https_port);
    const DeliveryOptions options{https + "/ok", bundle()};
    collector::EmailNotificationConfig relay;
    relay.smtp_server = "127.0.0.1";
    relay.smtp_port = static_cast<std::uint16_t>(peers().smtp_ports.at("starttls"));
    relay.tls = collector::SmtpTlsMode::starttls;
    relay.username = "alice";
    relay.password = "s3cret";
    relay.from = "corvane@example.net";
    relay.to = {"ops@example.net"};

    // Whom the bundle vouches for after the step. The webhook and Telegram errors are the same for
    // foreign and no_file; only the mail error tells them apart.
    enum class Trust { peer, foreign, no_file };
    struct Step {
        std::string what;
        std::function<bool()> change;  // false: the change itself failed
        Trust trust;
        int opens;  // of the file by the step's three deliveries
    };
    const auto& dir = *dir_;
    // The steps build on each other's file, so their order matters. An expected count of 1 means
    // that the first delivery opened the new version and the other two reused it. The removed file
    // counts 0 because a failed open raises no IN_OPEN event.
    const std::vector<Step> steps = {
        {"first deliveries", [] { return true; }, Trust::peer, 1},
        {"the file unchanged", [] { return true; }, Trust::peer, 0},
        {"another file renamed over it",
         [&] {
             std::error_code ec;
             // If the write failed, the source path is empty, the rename fails too, and the step
             // reports the failure through ec.
             std::filesystem::rename(dir.write("next.pem", foreign_).value_or(""), bundle(), ec);
             return !ec;
         },
         Trust::foreign, 1},
        {"rewritten in place, one authority more",
         [&] { return dir.write(bundle_name, foreign_ + trusted_).has_value(); }, Trust::peer, 1},
        {"removed", [&] { return std::filesystem::remove(bundle()); }, Trust::no_file, 0},
        {"written again", [&] { return dir.write(bundle_name, trusted_).has_value(); }, Trust::peer, 1},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(step.change()) << step.what;
        opens();  // the step's own writing
        // Read after each delivery: the kernel merges identical events that
        // queue up unread.
        int opened = 0;
        const auto hook = deliver_webhook_body({https + "/hook-ok/trust", ""}, "{}", options);
        opened += opens();
        const auto bot = deliver_telegram_text({"1:t", "2"}, "trust", options);
        opened += opens();
        const auto mail = deliver_email_message(relay, "trust", "trust", options);
        opened += opens();
        EXPECT_EQ(opened, step.opens) << step.what;
        if (step.trust == Trust::peer) {
            EXPECT_TRUE(hook) << step.what << ": " << hook.error();
            EXPECT_TRUE(bot) << step.what << ": " << bot.error();
            EXPECT_TRUE(mail) << step.what << ": " << mail.error();
            continue;
        }
        // A delivery that succeeds yields an empty string here, so it fails the comparison without
        // error() being called on a success.
        EXPECT_EQ(hook ? std::string() : hook.error(), "webhook transport failed: tls") << step.what;
        EXPECT_EQ(bot ? std::string() : bot.error(), "Telegram transport failed: tls") << step.what;
        // A missing file fails as the client's own loading did, not as an
        // unverified peer.
        const std::string mail_failure = step.trust == Trust::foreign
                                             ? "SMTP delivery failed: SSL peer certificate"
                                             : "SMTP delivery failed: Problem with the SSL CA cert";
        EXPECT_TRUE(!mail && mail.error().starts_with(mail_failure))
            << step.what << ": " << (mail ? std::string("delivered") : mail.error());
    }
}

}  // namespace
}  // namespace corvane::notifications
