// The UPnP client against what a gateway, or a page on it, may send: descriptions that would
// write our requests, pages that echo what they were asked, refusals with odd error codes, and
// HTTP answers that are interim, use bare LF line ends, or frame their body ambiguously. The
// answers come from a real HTTP server on loopback.
#include "QuicTransport/detail/mapping/UpnpClient.hpp"
#include "TcpServing.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quictransport::detail {
namespace {

using namespace std::chrono_literals;
using quictransport::testing::LoopbackTcpServer;
using quictransport::testing::percentDecoded;
using quictransport::testing::percentEncoded;
using quictransport::testing::writeAll;

// An HTTP server on loopback, one connection at a time: it reads each request whole (head and
// Content-Length body), keeps it, and hands the connection to `serve`.
class LoopbackHttpServer {
public:
    using Serve =
        std::function<void(int connection, const std::string& request, const std::atomic<bool>& stopping)>;

    explicit LoopbackHttpServer(Serve serve)
        : server_([this, serve = std::move(serve)](int connection, const std::atomic<bool>& stopping) {
              const auto request = readRequest(connection, stopping);
              {
                  std::lock_guard lock(mutex_);
                  requests_.push_back(request);
              }
              serve(connection, request, stopping);
          }) {}
    upnp::Url url(std::string path = "/") const {
        return {boost::asio::ip::address_v4::loopback(), server_.port(), std::move(path)};
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Writes `answer`, then holds the connection until the client lets go, so that only the
    // answer's own framing can complete it.
    static Serve answering(std::string answer) {
        return [answer = std::move(answer)](int connection, const std::string&,
                                            const std::atomic<bool>& stopping) {
            if (writeAll(connection, answer, stopping)) {
                holdUntilClosed(connection, stopping);
            }
        };
    }
    static void holdUntilClosed(int connection, const std::atomic<bool>& stopping) {
        char ignored[512];
        while (!stopping) {
            pollfd entry{connection, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0 && ::recv(connection, ignored, sizeof ignored, 0) <= 0) {
                return;
            }
        }
    }

private:
    static std::string readRequest(int connection, const std::atomic<bool>& stopping) {
        std::string request;
        char chunk[4096];
        for (;;) {
            const auto headEnd = request.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const auto length = request.find("Content-Length: ");
                const auto bodySize =
                    length == std::string::npos ? 0 : std::stoul(request.substr(length + 16));
                if (request.size() >= headEnd + 4 + bodySize) {
                    return request;
                }
            }
            pollfd entry{connection, POLLIN, 0};
            if (stopping || request.size() > 64 * 1024) {
                return request;
            }
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            const auto got = ::recv(connection, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return request;
            }
            request.append(chunk, static_cast<std::size_t>(got));
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    LoopbackTcpServer server_; // last: its thread ends before what it touches goes
};

std::string get(const upnp::Url& url) {
    return "GET " + url.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Long enough for any answer on loopback; only a reader that waits for more than the answer
// holds (a hang) reaches it.
upnp::Deadline hangBound() {
    return {upnp::Clock::now() + 10s, nullptr};
}

std::string description(const std::string& service, const std::string& control) {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
           "<serviceType>" +
           service + "</serviceType><controlURL>" + control +
           "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></"
           "root>";
}

const std::string wanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string httpAnswer(const std::string& status, const std::string& contentType, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" +
           (contentType.empty() ? "" : "Content-Type: " + contentType + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The control URL goes into our request line and the service type into the SOAPAction header and
// a quoted attribute: a description must not be able to end either and write lines of its own.
TEST(UpnpClientTest, ADescriptionCannotWriteLinesOrRequestsIntoWhatWeSend) {
    const auto location = *upnp::parseUrl("http://10.1.0.1:5000/rootDesc.xml");
    struct Case {
        const char* name;
        std::string service;
        std::string control;
    };
    const std::vector<Case> refused{
        {"control URL with a second request", wanIp, "/ctl HTTP/1.1\r\nHost: 10.1.0.1\r\n\r\nPOST /reboot"},
        {"control URL with a header line", wanIp, "/ctl\r\nX-Injected: 1"},
        {"control URL with a space", wanIp, "/ctl x"},
        {"control URL with a tab", wanIp, "/ctl\tx"},
        {"control URL with a quote", wanIp, "/ctl\"x"},
        {"control URL with DEL", wanIp, "/ctl\x7fx"},
        {"control URL with a lone LF", wanIp, "/ctl\nX-Injected: 1"},
        {"absolute control URL with a header line", wanIp, "http://10.1.0.1:5000/ctl\r\nX-Injected: 1"},
        {"service type closing SOAPAction's quote", wanIp + "#x\"\r\nX-Injected: 1\r\nY: \"", "/ctl"},
        {"service type closing the xmlns attribute", wanIp + "\" xmlns:evil=\"x", "/ctl"},
        {"service type with a space", wanIp + " x", "/ctl"},
        {"service type with a control byte", wanIp + "\x01", "/ctl"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(upnp::parseDescription(location, description(c.service, c.control)).has_value())
            << c.name;
    }
    // What real gateways name is still taken.
    const auto gateway = upnp::parseDescription(location, description(wanIp, "/upnp/control/WANIPConn1"));
    ASSERT_TRUE(gateway.has_value());
    ASSERT_EQ(gateway->services.size(), 1u);
    EXPECT_EQ(gateway->services[0].control, *upnp::parseUrl("http://10.1.0.1:5000/upnp/control/WANIPConn1"));
    EXPECT_EQ(gateway->services[0].serviceType, wanIp);
}

// A router for either a DSL or a cable uplink lists a PPP and an IP connection service: both are
// kept, in the order listed, and one whose control URL could not stand in our request, or leaves
// the gateway, is left out without the other.
TEST(UpnpClientTest, BothWanConnectionServicesOfADescriptionAreKeptInTheirOrder) {
    const auto location = *upnp::parseUrl("http://10.1.0.1:5000/rootDesc.xml");
    const std::string wanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    const auto twoServices = [&](const std::string& firstType, const std::string& firstControl,
                                 const std::string& secondType, const std::string& secondControl) {
        auto text = description(firstType, firstControl);
        const std::string second = "<service><serviceType>" + secondType + "</serviceType><controlURL>" +
                                   secondControl + "</controlURL></service>";
        text.insert(text.find("</serviceList>"), second);
        return text;
    };
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> controls; // the services' control URLs, in order
    };
    const std::vector<Case> cases{
        {"PPP first",
         twoServices(wanPpp, "/ctl/PPP", wanIp, "/ctl/IP"),
         {"http://10.1.0.1:5000/ctl/PPP", "http://10.1.0.1:5000/ctl/IP"}},
        {"IP first",
         twoServices(wanIp, "/ctl/IP", wanPpp, "/ctl/PPP"),
         {"http://10.1.0.1:5000/ctl/IP", "http://10.1.0.1:5000/ctl/PPP"}},
        {"the first on another host",
         twoServices(wanPpp, "http://10.1.0.66/ctl", wanIp, "/ctl/IP"),
         {"http://10.1.0.1:5000/ctl/IP"}},
        {"the second writing a header line",
         twoServices(wanPpp, "/ctl/PPP", wanIp, "/ctl\r\nX-Injected: 1"),
         {"http://10.1.0.1:5000/ctl/PPP"}},
        {"a common interface service between them",
         twoServices(wanPpp, "/ctl/PPP", "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                     "/ctl/CIF"),
         {"http://10.1.0.1:5000/ctl/PPP"}},
        {"neither usable", twoServices(wanPpp, "/ctl x", wanIp, "http://10.1.0.66/ctl"), {}},
    };
    for (const auto& c : cases) {
        const auto gateway = upnp::parseDescription(location, c.body);
        ASSERT_EQ(gateway.has_value(), !c.controls.empty()) << c.name;
        if (!gateway) {
            continue;
        }
        ASSERT_EQ(gateway->services.size(), c.controls.size()) << c.name;
        for (std::size_t i = 0; i < c.controls.size(); ++i) {
            EXPECT_EQ(gateway->services[i].control, *upnp::parseUrl(c.controls[i])) << c.name;
        }
    }
}

// A router page that reflects its query in a 200 answer, reached through a forged location whose
// query holds a small description, must not pass for the gateway's description.
TEST(UpnpClientTest, APageThatEchoesItsQueryIsNoDescription) {
    const auto genuine = description(wanIp, "/ctl");
    LoopbackHttpServer server([&](int connection, const std::string& request,
                                  const std::atomic<bool>& stopping) {
        const auto path = request.substr(4, request.find(' ', 4) - 4);
        const auto query = path.find("?q=");
        const auto echoed =
            query == std::string::npos ? std::string() : percentDecoded(path.substr(query + 3));
        std::string answer;
        if (path.starts_with("/search")) {
            answer =
                httpAnswer("200 OK", "text/html", "<html><body>No results for " + echoed + "</body></html>");
        } else if (path.starts_with("/api")) {
            answer =
                httpAnswer("200 OK", "text/xml", "<?xml version=\"1.0\"?><result>" + echoed + "</result>");
        } else if (path == "/untyped.xml") {
            answer = httpAnswer("200 OK", "", genuine);
        } else if (path == "/missing.xml") {
            answer = httpAnswer("404 Not Found", "text/xml", genuine);
        } else if (path == "/app.xml") {
            answer = httpAnswer("200 OK", "application/xml; charset=\"utf-8\"", genuine);
        } else {
            answer = httpAnswer("200 OK", "text/xml; charset=\"utf-8\"", genuine);
        }
        writeAll(connection, answer, stopping);
    });
    struct Case {
        const char* name;
        std::string path;
        bool taken;
    };
    const std::vector<Case> cases{
        {"an HTML page echoing a description", "/search?q=" + percentEncoded(genuine), false},
        {"an XML answer echoing a description inside its own root", "/api?q=" + percentEncoded(genuine),
         false},
        {"a description without a content type", "/untyped.xml", false},
        {"a description in an error answer", "/missing.xml", false},
        {"the description as text/xml", "/rootDesc.xml", true},
        {"the description as application/xml", "/app.xml", true},
    };
    for (const auto& c : cases) {
        const auto location = server.url(c.path);
        const auto answer = upnp::exchange(location, get(location), std::nullopt, hangBound());
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(upnp::parseDescription(location, *answer).has_value(), c.taken) << c.name;
    }

    // Bodies whose root is something else, though a description sits inside them.
    const auto location = server.url("/rootDesc.xml");
    for (const std::string& body :
         {"<html>" + genuine + "</html>", "<?xml version=\"1.0\"?><roots>" + genuine + "</roots>",
          "<root xmlns=\"urn:example\">" + genuine + "</root>", "<!DOCTYPE x>" + genuine,
          "<r:root xmlns:r=\"urn:schemas-upnp-org:device-1-0\">" + genuine + "</r:root>"}) {
        EXPECT_FALSE(upnp::parseDescription(location, body).has_value()) << body.substr(0, 60);
    }
    // The forms a genuine root may take.
    for (const std::string& body : {genuine, "\xEF\xBB\xBF" + genuine, "<!-- gateway -->\n" + genuine,
                                    "<root\n  xmlns='urn:schemas-upnp-org:device-1-0' configId=\"1\">" +
                                        genuine.substr(genuine.find("<device>"))}) {
        EXPECT_TRUE(upnp::parseDescription(location, body).has_value()) << body.substr(0, 60);
    }

    // Gateways name no query; a location or control URL with one is no gateway's.
    EXPECT_FALSE(upnp::parseUrl("http://10.1.0.1:8081/search?q=%3Croot%3E").has_value());
    EXPECT_FALSE(upnp::parseUrl("http://10.1.0.1:8081?q=x").has_value());
    EXPECT_FALSE(
        upnp::parseDescription(location, description(wanIp, "/cgi-bin/admin?action=reboot")).has_value());
    EXPECT_FALSE(
        upnp::parseDescription(location, description(wanIp, "http://127.0.0.1:5000/admin?action=reboot"))
            .has_value());
}

std::string soapEnvelope(const std::string& inside) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body>" +
           inside + "</s:Body></s:Envelope>";
}

std::string soapFault(const std::string& code) {
    return soapEnvelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                        "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                        code + "</errorCode></UPnPError></detail></s:Fault>");
}

// A refusal whose errorCode is no whole number in int range counts as a failure, never as 0,
// whether it comes with 500, as it should, or inside a 200 answer.
TEST(UpnpClientTest, ARefusalIsNeverReadAsAGrant) {
    std::string answer;
    std::mutex answerMutex;
    LoopbackHttpServer server([&](int connection, const std::string&, const std::atomic<bool>& stopping) {
        std::string text;
        {
            std::lock_guard lock(answerMutex);
            text = answer;
        }
        writeAll(connection, text, stopping);
    });
    const upnp::Service service{server.url("/ctl"), wanIp};
    const auto errorFor = [&](const std::string& status, const std::string& body) {
        {
            std::lock_guard lock(answerMutex);
            answer = httpAnswer(status, "text/xml", body);
        }
        return upnp::soap(service, "AddPortMapping", {{"NewExternalPort", "45678"}}, std::nullopt,
                          hangBound())
            .error;
    };
    struct Case {
        std::string code;
        int error;
    };
    const std::vector<Case> cases{
        {"718", 718},         {"725", 725},   {" 725\n", 725}, {"4294967296", 501}, {"2147483648", 501},
        {"99999999999", 501}, {"0", 501},     {"-1", 501},     {"718abc", 501},     {"7 18", 501},
        {"+718", 501},        {"0x2d5", 501}, {"", 501},
    };
    for (const auto& status : {"500 Internal Server Error", "200 OK"}) {
        for (const auto& c : cases) {
            EXPECT_EQ(errorFor(status, soapFault(c.code)), c.error)
                << status << ", errorCode \"" << c.code << "\"";
        }
    }

    // A 200 answer is a grant only when its body is the action's response and holds no refusal.
    const std::string response = "<u:AddPortMappingResponse xmlns:u=\"" + wanIp + "\"/>";
    const std::vector<std::tuple<const char*, std::string, int>> bodies{
        {"the action's response", soapEnvelope(response), 0},
        {"the response written out, with a prefix of its own",
         soapEnvelope("<m:AddPortMappingResponse xmlns:m=\"" + wanIp + "\"></m:AddPortMappingResponse>"), 0},
        {"an empty body", "", 501},
        {"an empty envelope", "<?xml version=\"1.0\"?><s:Envelope/>", 501},
        {"another action's response",
         soapEnvelope("<u:DeletePortMappingResponse xmlns:u=\"" + wanIp + "\"/>"), 501},
        {"a response whose name only begins as the action's",
         soapEnvelope("<u:AddPortMappingResponses xmlns:u=\"" + wanIp + "\"/>"), 501},
        {"the response after a fault", soapEnvelope("<s:Fault/>" + response), 501},
        {"a response holding an errorCode",
         soapEnvelope("<u:AddPortMappingResponse><errorCode>718</errorCode></u:AddPortMappingResponse>"),
         718},
        {"a response and a UPnPError after it",
         soapEnvelope(response + "<UPnPError><errorCode>718</errorCode></UPnPError>"), 718},
        {"no SOAP at all", "<html>OK</html>", 501},
    };
    for (const auto& [name, body, error] : bodies) {
        EXPECT_EQ(errorFor("200 OK", body), error) << name;
    }
}

// A "100 Continue" before the answer, and heads whose lines end in a bare LF, as some small HTTP
// servers send them. The server holds the connection open: the answer completes by its framing.
TEST(UpnpClientTest, InterimAnswersArePassedOverAndABareLineFeedEndsALine) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces; // written one after another
        std::string body;
    };
    const std::vector<Case> cases{
        {"100 Continue first",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nroot"},
         "root"},
        {"interim answers in pieces of their own",
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\nX: y\r\n\r\n",
          "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nroot"},
         "root"},
        {"bare LF line ends", {"HTTP/1.1 200 OK\nContent-Type: text/xml\nContent-Length: 4\n\nroot"}, "root"},
        {"bare LF, the head cut between its ends",
         {"HTTP/1.1 200 OK\nContent-Length: 4\n", "\nroot"},
         "root"},
        {"CRLF and bare LF mixed", {"HTTP/1.1 200 OK\r\nContent-Length: 4\n\r\nroot"}, "root"},
        {"bare LF with a chunked body",
         {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n4\r\nroot\r\n0\r\n\r\n"},
         "root"},
        {"an interim answer with bare LFs",
         {"HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Length: 4\n\nroot"},
         "root"},
        {"a body's LFs kept as sent", {"HTTP/1.1 200 OK\nContent-Length: 5\n\nro\not"}, "ro\not"},
        {"no reason phrase", {"HTTP/1.1 200\r\nContent-Length: 4\r\n\r\nroot"}, "root"},
        {"no reason phrase, bare LF", {"HTTP/1.0 200\nContent-Length: 4\n\nroot"}, "root"},
        {"an interim answer without reason phrase",
         {"HTTP/1.1 100\r\n\r\nHTTP/1.1 200\r\nContent-Length: 4\r\n\r\nroot"},
         "root"},
        {"blanks after a chunk's size",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4 \r\nro", "ot\r\n2\t \r\n",
          "!!\r\n0  \r\n\r\n"},
         "root!!"},
        {"no reason phrase and blanks after a chunk's size",
         {"HTTP/1.1 200\nTransfer-Encoding: chunked\n\n4 \r\nroot\r\n0\r\n\r\n"},
         "root"},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](int connection, const std::string&, const std::atomic<bool>& stopping) {
            for (const auto& piece : c.pieces) {
                if (!writeAll(connection, piece, stopping)) {
                    return;
                }
                // Apart, so that each piece tends to come with a read of its own.
                std::this_thread::sleep_for(20ms);
            }
            LoopbackHttpServer::holdUntilClosed(connection, stopping);
        });
        const auto answer = upnp::exchange(server.url(), get(server.url()), std::nullopt, hangBound());
        if (!answer) {
            ADD_FAILURE() << c.name << ": no answer";
            continue;
        }
        EXPECT_EQ(answer->status, 200) << c.name;
        EXPECT_EQ(answer->body, c.body) << c.name;
    }
}

// Answers that frame their body ambiguously, or are no HTTP answer at all, are refused, where a
// reader might otherwise take a body the gateway did not mean (or another party slipped in).
TEST(UpnpClientTest, AmbiguousOrMalformedAnswersAreRefused) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"two Content-Lengths that differ",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 9\r\n\r\nroot"},
        {"a Content-Length with text after it", "HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\nroot"},
        {"a Content-Length list", "HTTP/1.1 200 OK\r\nContent-Length: 4, 9\r\n\r\nroot"},
        {"a space before a header's colon", "HTTP/1.1 200 OK\r\nContent-Length : 4\r\n\r\nroot"},
        {"a four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 4\r\n\r\nroot"},
        {"a chunk longer than it says",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nroot\r\n0\r\n\r\n"},
        {"a chunk size past 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000004\r\nroot\r\n0\r\n\r\n"},
        {"a bare CR in the head", "HTTP/1.1 200 OK\rContent-Length: 4\r\n\r\nroot"},
        {"no HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
        {"only interim answers, then the end", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"a body cut short by the end", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nroot"},
        // What is taken without a reason phrase or with blanks after a chunk's size, and is
        // ambiguous besides.
        {"no reason phrase, two Content-Lengths",
         "HTTP/1.1 200\r\nContent-Length: 4\r\nContent-Length: 9\r\n\r\nroot"},
        {"no reason phrase, a bare CR after the code", "HTTP/1.1 200\rContent-Length: 4\r\n\r\nroot"},
        {"no reason phrase, a two-digit code", "HTTP/1.1 20\r\nContent-Length: 4\r\n\r\nroot"},
        {"blanks after a chunk size that is wrong",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 \r\nroot\r\n0\r\n\r\n"},
        {"blanks after a chunk size with text after it",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4x \r\nroot\r\n0\r\n\r\n"},
        {"blanks and a bare CR after a chunk's size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4 \r \r\nroot\r\n0\r\n\r\n"},
        {"a bare CR after a chunk's size and blanks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r \r\nroot\r\n0\r\n\r\n"},
        {"blanks before a chunk's size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 4\r\nroot\r\n0\r\n\r\n"},
        {"blanks after a chunk size past 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000004 \r\nroot\r\n0\r\n\r\n"},
        {"blanks after a chunk's size, a Content-Length besides",
         "HTTP/1.1 200\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n4 \r\nroot\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // The connection ends after the answer, as a gateway's would.
        LoopbackHttpServer server([&](int connection, const std::string&, const std::atomic<bool>& stopping) {
            writeAll(connection, c.second, stopping);
        });
        EXPECT_FALSE(upnp::exchange(server.url(), get(server.url()), std::nullopt, hangBound()).has_value())
            << c.first;
        // And in pieces, down to a byte at a time.
        for (std::size_t piece = 1; piece <= 4; ++piece) {
            upnp::ResponseReader reader;
            auto state = upnp::ResponseReader::State::more;
            for (std::size_t at = 0; at < c.second.size() && state == upnp::ResponseReader::State::more;
                 at += piece) {
                state = reader.feed(std::string_view(c.second).substr(at, piece));
            }
            if (state == upnp::ResponseReader::State::more) {
                state = reader.end();
            }
            EXPECT_EQ(state, upnp::ResponseReader::State::failed) << c.first << ", pieces of " << piece;
        }
    }

    // Interim answers without end are given up at the size bound, as an endless body is.
    std::atomic<std::size_t> sent{0};
    LoopbackHttpServer endless([&](int connection, const std::string&, const std::atomic<bool>& stopping) {
        const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        while (sent < 256u * 1024 * 1024 && writeAll(connection, interim, stopping)) {
            sent += interim.size();
        }
    });
    EXPECT_FALSE(
        upnp::exchange(endless.url(), get(endless.url()), std::nullopt, {upnp::Clock::now() + 1h, nullptr})
            .has_value());
}

// Whatever pieces a gateway's answer comes in, down to a byte at a time, it reads as it does whole,
// through the end of a chunked body too.
TEST(UpnpClientTest, AnAnswerReadsTheSameInAnyPieces) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"a chunked body that is only its last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nroot\r\n0\r\n\r\n"},
        {"a chunked body with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nroot\r\n0\r\nX: y\r\n\r\n"},
        {"a body of a given length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nroot"},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 4\r\n\r\nroot"},
        {"no reason phrase, a chunked body",
         "HTTP/1.1 200\nTransfer-Encoding: chunked\n\n4\r\nroot\r\n0\r\n\r\n"},
        {"blanks after each chunk's size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4 "
                                           "\r\nroot\r\nA\t\t\r\n0123456789\r\n0 \r\n\r\n"},
        {"blanks after a chunk's size, and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4  \r\nroot\r\n0 \r\nX: y\r\n\r\n"},
        {"a chunk's data that looks like a chunk-size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6 \r\n4 \r\nab\r\n0\r\n\r\n"},
    };
    for (const auto& [name, text] : cases) {
        upnp::ResponseReader whole;
        ASSERT_EQ(whole.feed(text), upnp::ResponseReader::State::done) << name;
        for (std::size_t piece = 1; piece <= 4; ++piece) {
            upnp::ResponseReader reader;
            auto state = upnp::ResponseReader::State::more;
            for (std::size_t at = 0; at < text.size() && state == upnp::ResponseReader::State::more;
                 at += piece) {
                state = reader.feed(std::string_view(text).substr(at, piece));
            }
            EXPECT_EQ(state, upnp::ResponseReader::State::done) << name << ", pieces of " << piece;
            EXPECT_EQ(reader.response().body, whole.response().body) << name << ", pieces of " << piece;
        }
    }
    // The blanks go from chunk-size lines only, never from the data.
    upnp::ResponseReader reader;
    ASSERT_EQ(reader.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6 \r\n4 \r\nab\r\n0\r\n\r\n"),
              upnp::ResponseReader::State::done);
    EXPECT_EQ(reader.response().body, "4 \r\nab");
}

} // namespace
} // namespace quictransport::detail
