#ifndef ZEP_CONVERTER_DECODETHREAD_H
#define ZEP_CONVERTER_DECODETHREAD_H

// Decoding of an old package's LZMA stream on a thread of its own, so that the walk can
// read the text as it arrives instead of waiting for all of it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "7Decoder.h"
#include "OldFormat.h"

class DecodeThread final : public TextFeed {
  public:
    // Starts decoding the LZMA-alone stream in `input` (`size` bytes), which the decoder
    // takes over and releases once decoding ends. Null, with `input` left as it was, when
    // the stream cannot be decoded step by step (LZMADecode_C then decodes it whole, or
    // tells why it cannot) or no thread could be started.
    static std::unique_ptr<DecodeThread> Start(std::unique_ptr<unsigned char[]>& input,
                                               std::uint64_t size);
    // Stops decoding (at the next step) and waits for the thread.
    ~DecodeThread() override;
    DecodeThread(const DecodeThread&) = delete;
    DecodeThread& operator=(const DecodeThread&) = delete;

    // Where the text is decoded to; it never moves while the decoder lives.
    char* Text() const { return m_text; }

    std::int64_t More(const char* pos, std::int64_t known) override;
    // Waits for decoding to end; true when the whole stream decoded.
    bool Complete() override;

  private:
    DecodeThread(std::unique_ptr<LzmaStepDecoder> decoder, std::unique_ptr<unsigned char[]> input);
    void Run();

    std::unique_ptr<LzmaStepDecoder> m_decoder;  // used by the decoding thread only
    std::unique_ptr<unsigned char[]> m_input;    // released by the thread when it ends
    char* m_text;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned long long m_decoded = 0;  // bytes of the text that are final
    bool m_ended = false;
    bool m_ok = false;
    bool m_stop = false;
    std::thread m_thread;
};

#endif
