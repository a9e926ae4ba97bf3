// The terminal output path and its receiving end, measured in terminal bytes per second:
// message -> JSON -> seal -> frame on the host, and deframe -> open -> JSON -> message on the
// device. A bare OpenSSL ChaCha20-Poly1305 seal of the same bytes is the yardstick: the whole
// path should run at no less than a fifth of it.
//
// The heap state one benchmark leaves behind can change the next one's speed (glibc trims and
// regrows the heap around large blocks freed and taken once per frame), so run it with
// --benchmark_enable_random_interleaving=true and --benchmark_repetitions, and once more with
// OUTPUT_PATH_BENCH_REVERSE=1 in the environment, which registers the benchmarks in the opposite
// order.

#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Transport/MessageFraming.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace quorlin {
namespace {

// One read of a busy terminal: the most a pseudo-terminal read hands over at once, in bytes.
constexpr std::size_t terminalChunk = 64 * 1024;

// Printable text with colour escapes and line ends, like the output of a build or a listing.
Bytes terminalBytes() {
    static constexpr std::string_view line =
        "\x1b[32mok\x1b[0m  src/QuorlinCore/Crypto/MessageCodec.cpp  12.4 KiB\r\n";
    Bytes out;
    out.reserve(terminalChunk);
    while (out.size() < terminalChunk) {
        const auto take = std::min(line.size(), terminalChunk - out.size());
        out.insert(out.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

const SessionCipher& cipher() {
    static const SessionCipher key(SymmetricKey(SymmetricKey::Storage{0x42, 0x17, 0x99}));
    return key;
}

const Uuid sessionID = *Uuid::parse("6F9619FF-8B86-4011-B42D-00C04FC964FF");

// As the session does it: one frame per message, held (queued) until written. A few frames stay
// in flight at once, as on a busy stream.
void BM_EncodeSealFrame(benchmark::State& state) {
    const Bytes output = terminalBytes();
    std::array<std::shared_ptr<const Bytes>, 4> inFlight;
    std::size_t next = 0;
    for (auto _ : state) {
        const auto message = QuorlinMessage::terminalFrame({sessionID, output});
        auto framed = MessageFraming::encodeFrame(message, &cipher());
        if (!framed)
            state.SkipWithError("frame refused");
        inFlight[next++ % inFlight.size()] = std::move(*framed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * terminalChunk));
}

void BM_DeframeOpenDecode(benchmark::State& state) {
    const Bytes framed = MessageFraming::frame(
        MessageCodec::encode(QuorlinMessage::terminalFrame({sessionID, terminalBytes()}), &cipher()));
    Bytes buffer;
    for (auto _ : state) {
        buffer.insert(buffer.end(), framed.begin(), framed.end());
        for (auto payload : MessageFraming::deframeInPlace(buffer)) {
            const auto frame = MessageCodec::decodeFrameInPlace(payload, &cipher());
            const auto* terminal = frame.message.get<TerminalFrame>();
            if (!terminal || terminal->data.size() != terminalChunk)
                state.SkipWithError("wrong message");
            benchmark::DoNotOptimize(terminal);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * terminalChunk));
}

// The yardstick: OpenSSL alone, one context per seal as the codec does, no JSON and no copies.
void BM_RawChaChaPolySeal(benchmark::State& state) {
    const Bytes plaintext = terminalBytes();
    const auto key = cipher().symmetricKey().bytes();
    const std::uint8_t nonce[12] = {1, 2, 3};
    Bytes out(plaintext.size() + 16);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> algorithm(
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), &EVP_CIPHER_free);
    for (auto _ : state) {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
        int length = 0;
        if (EVP_EncryptInit_ex2(ctx.get(), algorithm.get(), key.data(), nonce, nullptr) != 1 ||
            EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(),
                              static_cast<int>(plaintext.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &length) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) != 1) {
            state.SkipWithError("seal failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * terminalChunk));
}

// One received chunk holding many small frames (keystrokes, acknowledgements): cutting them
// must stay linear in the chunk's size.
void BM_DeframeManySmallFrames(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Bytes chunk;
    for (std::size_t i = 0; i < count; ++i) {
        const auto f = MessageFraming::frame(Bytes(8, static_cast<std::uint8_t>(i)));
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    for (auto _ : state) {
        Bytes buffer = chunk;
        auto payloads = MessageFraming::deframe(buffer);
        benchmark::DoNotOptimize(payloads);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

const bool registered = [] {
    const std::pair<const char*, void (*)(benchmark::State&)> paths[] = {
        {"BM_EncodeSealFrame", BM_EncodeSealFrame},
        {"BM_DeframeOpenDecode", BM_DeframeOpenDecode},
        {"BM_RawChaChaPolySeal", BM_RawChaChaPolySeal},
    };
    const char* reverse = std::getenv("OUTPUT_PATH_BENCH_REVERSE");
    if (reverse && *reverse && std::string_view(reverse) != "0") {
        for (auto it = std::rbegin(paths); it != std::rend(paths); ++it)
            benchmark::RegisterBenchmark(it->first, it->second);
    } else {
        for (const auto& [name, run] : paths)
            benchmark::RegisterBenchmark(name, run);
    }
    benchmark::RegisterBenchmark("BM_DeframeManySmallFrames", BM_DeframeManySmallFrames)
        ->RangeMultiplier(8)
        ->Range(64, 64 << 9)
        ->Complexity(benchmark::oN);
    return true;
}();

} // namespace
} // namespace quorlin
