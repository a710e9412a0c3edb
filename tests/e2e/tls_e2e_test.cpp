// Devices on another machine inside TLS, end to end: vtlflash updates an
// emulated device through Debian's ser2net's TLS accepter, which requires a
// client certificate, with a CA and certificates made at test time by the
// openssl command; the settings come from the port's own VTL_TLS_*_<N>
// variables. vtl-station does the same with its channel file's TLS
// settings, which travel in the URL it opens. A refused server shows how
// the tool reports it. Skipped only when ser2net or openssl is not
// installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e_support.h"
#include "ser2net.h"
#include "test_pki.h"

namespace e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Ser2net;
using testsupport::TestPki;

class TlsE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed";
        if (TestPki::program().empty()) GTEST_SKIP() << "openssl is not installed";
        ca_ = std::make_unique<TestPki>(scratch_.path("ca"), "Fixture CA");
        server_ = ca_->issue("server", "localhost", {"DNS:localhost", "IP:127.0.0.1"},
                             TestPki::Use::kServer);
        client_ = ca_->issue("client", "station1", {}, TestPki::Use::kClient);
        ASSERT_TRUE(ca_->ok()) << ca_->error();
        const std::string allowed = scratch_.path("auth/station1/allowed_certs");
        std::filesystem::create_directories(allowed);
        std::filesystem::copy_file(ca_->caCert(), allowed + "/ca.pem");
        ASSERT_EQ(run({TestPki::program(), "rehash", allowed}).status, 0);
    }

    // An emulator and a TLS line of ser2net in front of it that requires a
    // client certificate of the fixture CA.
    void start(unsigned baud) {
        device_ = std::make_unique<Emulator>(scratch_.path("dev"), scratch_.path("flash.bin"));
        ASSERT_TRUE(device_->ready()) << device_->log();
        Ser2net::Line line{true, device_->link(), baud};
        line.ssl = "key=" + server_.key + ",cert=" + server_.cert + ",clientauth";
        line.authdir = scratch_.path("auth");
        ser2net_ = std::make_unique<Ser2net>(scratch_.path(), std::vector<Ser2net::Line>{line});
        ASSERT_TRUE(ser2net_->ready()) << ser2net_->log();
    }

    // An image of a boot section and an app of `appSize` bytes (contents
    // from `seed`) with boot selection data; empty when it was not built.
    std::string image(size_t appSize, int seed) {
        const auto boot = scratch_.write("boot", firmwareBytes(8192, seed));
        const auto app = scratch_.write("app", firmwareBytes(appSize, seed + 1));
        const auto img = scratch_.path("fw.img");
        const auto r = run({binPath("vtl-mkimage"), "build", "-o", img, "--ota", "0x40000,0x1000",
                            "--section", "boot=" + boot + ",sram=0x20000000", "--section",
                            "app=" + app + ",sram=0x08000000"});
        return r.status == 0 ? img : std::string();
    }

    TempDir scratch_;
    std::unique_ptr<TestPki> ca_;
    TestPki::Issued server_, client_;
    std::unique_ptr<Emulator> device_;
    std::unique_ptr<Ser2net> ser2net_;
};

TEST_F(TlsE2e, UpdateThroughTlsWithAClientCertificate) {
    start(115200);
    const auto img = image(150000, 41);
    ASSERT_FALSE(img.empty());
    // The plain variables name a CA that did not sign the server: port 1's
    // own ones must win.
    const auto r = run({binPath("vtlflash"), "-u", "-c", "1", "-k", "3", "-i", img},
                       {{"VTL_PORT_1", ser2net_->url(0)},
                        {"VTL_TLS_CA", "/nonexistent/ca.pem"},
                        {"VTL_TLS_CA_1", ca_->caCert()},
                        {"VTL_TLS_CERT_1", client_.cert},
                        {"VTL_TLS_KEY_1", client_.key}});
    EXPECT_THAT(r.out, HasSubstr(":Update OK!\n")) << r.out << r.err << ser2net_->log();
    const auto bytes = readFile(img);
    EXPECT_EQ(device_->flash(0, static_cast<uint32_t>(bytes.size())), bytes);
    device_->stop();
    // The speed changes of -k 3 went through the TLS connection.
    EXPECT_THAT(device_->log(), HasSubstr("speed 1500000 baud\n"));
    EXPECT_THAT(device_->log(), HasSubstr("image 0 OK"));
}

// The station's channel names its CA, certificate and key in the channel
// file (relative to it); the variables every channel would otherwise take
// name a CA that did not sign the server, so only the channel's own
// settings get the unit updated. The station sets no VTL_PORT_ variable.
TEST_F(TlsE2e, StationChannelWithItsOwnTlsSettings) {
    start(115200);
    const auto img = image(90000, 51);
    ASSERT_FALSE(img.empty());
    std::filesystem::copy_file(ca_->caCert(), scratch_.path("line-ca.pem"));
    const std::string channels = scratch_.path("line.toml");
    std::ofstream(channels) << "[[channel]]\nname = \"bay1\"\nport = \"" << ser2net_->url(0)
                            << "\"\ntls_ca = \"line-ca.pem\"\ntls_cert = \"" << client_.cert
                            << "\"\ntls_key = \"" << client_.key << "\"\n";
    const std::string records = scratch_.path("records.jsonl");
    const auto r = run({binPath("vtl-station"), "--image", img, "-k", "1", "--channels", channels,
                        "--record", records, "--plain"},
                       {{"VTL_TLS_CA", "/nonexistent/ca.pem"}}, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.out << r.err << ser2net_->log();
    const auto bytes = readFile(img);
    EXPECT_EQ(device_->flash(0, static_cast<uint32_t>(bytes.size())), bytes);
    // The record names the port as written, without its settings.
    const std::string record = testsupport::readText(records);
    EXPECT_THAT(record, HasSubstr("\"port\":\"" + ser2net_->url(0) + "\""));
    EXPECT_THAT(record, Not(HasSubstr("line-ca.pem")));
}

TEST_F(TlsE2e, ARefusedServerIsNamedWithWhatFailed) {
    start(921600);
    TestPki other(scratch_.path("other"), "Other CA");
    ASSERT_TRUE(other.ok()) << other.error();
    const std::string url = ser2net_->url(0);
    const auto r = run({binPath("vtlflash"), "-c", "1", "-r", "-a", "0", "-l", "16", "-f",
                        scratch_.path("out.bin")},
                       {{"VTL_PORT_1", url},
                        {"VTL_TLS_CA", other.caCert()},
                        {"VTL_TLS_CERT", client_.cert},
                        {"VTL_TLS_KEY", client_.key}});
    EXPECT_THAT(r.out, HasSubstr("handle:-1\n"));
    EXPECT_THAT(r.out, HasSubstr("(" + url + ": unknown CA: the server's certificate")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("set VTL_TLS_CA to the CA that signed it)")) << r.out;
}

}  // namespace
}  // namespace e2e
