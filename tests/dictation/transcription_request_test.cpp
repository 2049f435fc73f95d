#include "dictation/transcription_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/stub_http_server.h"

namespace quillora {
namespace {

// A transcription backend on the stand-in server that answers as scripted; the parts of the last
// request are kept in the order they came.
class StandInBackend {
public:
    StandInBackend() { server_.on("POST", "/v1/transcribe", answer_); }

    std::string url() const { return server_.url() + "/v1/transcribe"; }
    void answer(int status, std::string body) {
        answer_.status = status;
        answer_.body = std::move(body);
        server_.on("POST", "/v1/transcribe", answer_);
    }
    void stall_for(std::chrono::milliseconds delay) {
        answer_.delay = delay;
        server_.on("POST", "/v1/transcribe", answer_);
    }
    std::string header(const std::string& name) const {
        const auto all = received();
        return all.empty() ? std::string() : all.back().header(name).value_or("");
    }
    std::vector<testing::RecordedPart> parts() const {
        const auto all = received();
        return all.empty() ? std::vector<testing::RecordedPart>() : all.back().parts;
    }
    int requests() const { return static_cast<int>(received().size()); }

private:
    std::vector<testing::RecordedRequest> received() const { return server_.requests_to("POST", "/v1/transcribe"); }

    testing::StubResponse answer_{200, R"({"transcription": "hello"})"};
    testing::StubHttpServer server_;
};

TranscriptionRequest make_request(const std::string& url, const std::vector<std::uint8_t>& flac) {
    TranscriptionRequest request;
    request.url = url;
    request.access_token = "token-abc";
    request.app_version = "0.2.1";
    request.fields = {{"temperature", "0.0"}, {"duration_seconds", "5.077125"}, {"model", "whisper-literal"},
                      {"glossary", "Kubernetes, Grüße 👋"}};
    request.flac = flac;
    return request;
}

TEST(TranscribeUrl, TrailingSlashesAreDropped) {
    EXPECT_EQ(make_transcribe_url("https://api.example.org"), "https://api.example.org/v1/transcribe");
    EXPECT_EQ(make_transcribe_url("https://api.example.org///"), "https://api.example.org/v1/transcribe");
    EXPECT_EQ(make_transcribe_url("http://127.0.0.1:8000/base/"), "http://127.0.0.1:8000/base/v1/transcribe");
}

TEST(ShortestDecimal, ReadsBackAsTheSameDouble) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},          {5.0, "5.0"},           {81234.0 / 16000.0, "5.077125"},
        {80000.0 / 16000.0, "5.0"}, {1.0 / 16000.0, "0.0000625"}, {180.0, "180.0"},
        {0.1, "0.1"},          {123456789.0, "123456789.0"}, {2.5e-7, "0.00000025"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_shortest_decimal(value), text) << value;
}

TEST(TranscriptionRequestTest, SendsThePartsInOrderWithHeadersAndTheFile) {
    StandInBackend backend;
    std::vector<std::uint8_t> flac = {'f', 'L', 'a', 'C', 0, 1, 2, 0xff, '\r', '\n', '-', '-'};
    const auto answer = send_transcription_request(make_request(backend.url(), flac));
    EXPECT_EQ(answer.transcription, "hello");

    EXPECT_EQ(backend.header("Authorization"), "Bearer token-abc");
    EXPECT_EQ(backend.header("User-Agent"), "Quillora-Client/0.2.1");
    const std::string content_type = backend.header("Content-Type");
    EXPECT_EQ(content_type.rfind("multipart/form-data; boundary=", 0), 0u) << content_type;

    const auto parts = backend.parts();
    ASSERT_EQ(parts.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"temperature", "0.0"}, {"duration_seconds", "5.077125"}, {"model", "whisper-literal"},
        {"glossary", "Kubernetes, Grüße 👋"}};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(parts[i].name, fields[i].first);
        EXPECT_EQ(parts[i].filename, "");
        EXPECT_EQ(parts[i].content_type, "");
        EXPECT_EQ(parts[i].body, fields[i].second);
    }
    EXPECT_EQ(parts[4].name, "file");
    EXPECT_EQ(parts[4].filename, "recording.flac");
    EXPECT_EQ(parts[4].content_type, "audio/flac");
    EXPECT_EQ(parts[4].body, std::string(flac.begin(), flac.end()));
}

TEST(TranscriptionRequestTest, AnswersAreReadAsTabled) {
    struct Case {
        std::string body;
        std::string transcription;
        std::optional<double> backend;
        std::optional<double> provider;
    };
    const std::vector<Case> cases = {
        {R"({"transcription": "  Hi there \n", "backend_latency_ms": 812.5, "provider_latency_ms": 640})",
         "Hi there", 812.5, 640.0},
        {R"({"backend_latency_ms": 0, "provider_latency_ms": null})", "", std::nullopt, std::nullopt},
        {R"({"transcription": "", "extra": [1, 2]})", "", std::nullopt, std::nullopt},
    };
    StandInBackend backend;
    const std::vector<std::uint8_t> flac = {1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        backend.answer(200, c.body);
        const auto answer = send_transcription_request(make_request(backend.url(), flac));
        EXPECT_EQ(answer.transcription, c.transcription);
        EXPECT_EQ(answer.backend_latency_ms, c.backend);
        EXPECT_EQ(answer.provider_latency_ms, c.provider);
    }
}

TEST(TranscriptionRequestTest, FailuresAreSortedByKind) {
    StandInBackend backend;
    const std::vector<std::uint8_t> flac = {1, 2, 3};
    const auto send = [&] { return send_transcription_request(make_request(backend.url(), flac)); };

    for (int status : {401, 403, 500, 503}) {
        backend.answer(status, "<html>not json</html>");
        try {
            send();
            ADD_FAILURE() << "status " << status << " was taken as an answer";
        } catch (const TranscriptionHttpError& error) {
            EXPECT_EQ(error.status(), status);
        }
    }

    backend.answer(200, "not json at all");
    EXPECT_THROW(send(), TranscriptionRequestError);

    for (const char* wrong_shape : {R"(["a list"])", R"({"transcription": null})", R"({"transcription": 5})",
                                    R"({"transcription": "x", "backend_latency_ms": "fast"})"}) {
        backend.answer(200, wrong_shape);
        try {
            send();
            ADD_FAILURE() << wrong_shape << " was accepted";
        } catch (const TranscriptionRequestError&) {
            ADD_FAILURE() << wrong_shape << " counted as a request error";
        } catch (const TranscriptionConnectionError&) {
            ADD_FAILURE() << wrong_shape << " counted as a connection error";
        } catch (const std::runtime_error&) {
        }
    }
}

TEST(TranscriptionRequestTest, UnreachableAndStalledServersAreConnectionErrors) {
    const std::vector<std::uint8_t> flac = {1, 2, 3};
    const int closed_port = testing::StubHttpServer::refused_port();
    auto refused = make_request("http://127.0.0.1:" + std::to_string(closed_port) + "/v1/transcribe", flac);
    EXPECT_THROW(send_transcription_request(refused), TranscriptionConnectionError);

    StandInBackend backend;
    backend.stall_for(std::chrono::milliseconds(1500));
    auto stalled = make_request(backend.url(), flac);
    stalled.read_timeout = std::chrono::milliseconds(300);
    EXPECT_THROW(send_transcription_request(stalled), TranscriptionConnectionError);

    auto invalid = make_request("not a url at all", flac);
    EXPECT_THROW(send_transcription_request(invalid), TranscriptionRequestError);
}

}  // namespace
}  // namespace quillora
