#include "DecodeThread.h"

#include <climits>
#include <cstdint>
#include <new>
#include <system_error>

namespace {

// Bytes decoded between two reports to the walk: small enough that the walk (and the
// compression it starts) follows the decoder closely, large enough that reporting costs
// nothing measurable.
constexpr size_t kStepBytes = size_t{256} << 10;

}  // namespace

DecodeThread::DecodeThread(std::unique_ptr<LzmaStepDecoder> decoder,
                           std::unique_ptr<unsigned char[]> input)
    : m_decoder(std::move(decoder)),
      m_input(std::move(input)),
      m_text(reinterpret_cast<char*>(m_decoder->Data())) {}

std::unique_ptr<DecodeThread> DecodeThread::Start(std::unique_ptr<unsigned char[]>& input,
                                                  std::uint64_t size) {
    std::unique_ptr<LzmaStepDecoder> decoder = LzmaStepDecoder::Create(input.get(), size);
    if (!decoder) return nullptr;
    std::unique_ptr<DecodeThread> feed(new (std::nothrow)
                                           DecodeThread(std::move(decoder), std::move(input)));
    if (!feed) return nullptr;  // nothing was constructed: the input is still the caller's
    try {
        feed->m_thread = std::thread([raw = feed.get()] { raw->Run(); });
    } catch (const std::system_error&) {
        input = std::move(feed->m_input);
        return nullptr;
    }
    return feed;
}

DecodeThread::~DecodeThread() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    if (m_thread.joinable()) m_thread.join();
}

void DecodeThread::Run() {
    int result = kLzmaStepMore;
    while (result == kLzmaStepMore) {
        result = m_decoder->Step(kStepBytes);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_decoded = m_decoder->Decoded();
        if (m_stop && result == kLzmaStepMore) result = kLzmaResultFail;
        if (result != kLzmaStepMore) {
            m_ended = true;
            m_ok = result == kLzmaResultOk;
        }
        m_changed.notify_all();
    }
    // The compressed stream is no longer needed; dropping it now keeps the peak low.
    m_input.reset();
}

std::int64_t DecodeThread::More(const char* pos, std::int64_t known) {
    const unsigned long long offset = static_cast<unsigned long long>(pos - m_text);
    std::unique_lock<std::mutex> lock(m_mutex);
    auto after = [&] { return m_decoded > offset ? m_decoded - offset : 0; };
    m_changed.wait(lock,
                   [&] { return m_ended || after() > static_cast<unsigned long long>(known); });
    // A stream that failed ends the text where the walk stands: what it built is dropped.
    if (m_ended && !m_ok) return known;
    const unsigned long long now = after();
    return now > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX
                                                            : static_cast<std::int64_t>(now);
}

bool DecodeThread::Complete() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_ended; });
    return m_ok;
}
