// The conversion after decoding: the walk feeds carried files to a compressor on the
// worker pool, then the packages are printed, measured and written.
#include "ConvertPipeline.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "IOUtil.h"
#include "PlatformStreams.h"
#include "TextUtil.h"
#include "WorkerPool.h"
#include "zepprogress.h"

namespace {

// Compression of carried files on the library's worker pool. Files are queued as the
// walk adds them; their lines are printed later, package by package in list order, each
// once its file is done, so the console shows what a serial run shows whatever the
// thread count. Small files go to the pool in batches: a job per script of a kilobyte
// would cost more in hand-overs than in compressing.
class Compressor final : public EntrySink {
  public:
    Compressor(MyProgress* progress, FILE* out)
        : m_jobs(&m_pool), m_progress(progress), m_out(out) {}

    // An entry about to be deleted: it leaves its batch, or its job must be over first.
    void Replacing(CFile* replaced) override {
        auto it = m_queued.find(replaced);
        if (it == m_queued.end()) return;
        const size_t job = m_slots[it->second].job;
        m_queued.erase(it);
        if (job != kNotYet) {
            m_jobs.Wait(job);
            return;
        }
        for (size_t i = 0; i < m_batch.size(); ++i) {
            if (m_batch[i].file == replaced) {
                m_batchBytes -= static_cast<size_t>(replaced->GetDataSize());
                m_batch.erase(m_batch.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }

    // Queues the file's compression. When memory runs out, the file is compressed when
    // its line is printed instead.
    void Added(CZepFile* package, CFile* file) override {
        const int type = package->GetDataCompression();
        try {
            m_slots.push_back({false, kNotYet});
        } catch (const std::bad_alloc&) {
            return;
        }
        try {
            m_batch.push_back({file, type, &m_slots.back().ok});
        } catch (const std::bad_alloc&) {
            return;  // the slot stays unused
        }
        try {
            m_queued.emplace(file, m_slots.size() - 1);
        } catch (const std::bad_alloc&) {
            m_batch.pop_back();
            return;
        }
        m_batchBytes += static_cast<size_t>(file->GetDataSize());
        if (m_batchBytes >= kBatchBytes) Flush();
    }

    // Prints the lines of every carried file of `package`, waiting for each in turn.
    void Print(CZepFile* package) {
        Flush();
        for (CListNode<CFile>* node = package->GetFiles()->Front(); node; node = node->next) {
            CFile* file = node->data;
            bool ok;
            if (auto it = m_queued.find(file); it != m_queued.end()) {
                const Slot& slot = m_slots[it->second];
                m_jobs.Wait(slot.job);
                ok = slot.ok;
            } else {
                ok = file->CompressData(package->GetDataCompression(), nullptr);
            }
            fprintf(m_out, "* Compressing %s...\n\t>", file->GetNameDirectory(package).c_str());
            if (ok) {
                m_progress->PrintDone();
                fputs("< (Done)\n", m_out);
            } else {
                m_progress->SetDonePercent(0);
                fputs("< (Error)\n", m_out);
            }
        }
    }

  private:
    static constexpr size_t kNotYet = static_cast<size_t>(-1);
    // Bytes of plain data a batch gathers before it goes to the pool.
    static constexpr size_t kBatchBytes = size_t{64} << 10;

    struct Slot {
        bool ok;     // written by the job
        size_t job;  // kNotYet while the file waits in the batch
    };
    struct Work {
        CFile* file;
        int type;
        bool* ok;
    };

    // Hands the gathered files to the pool as one job.
    void Flush() {
        if (m_batch.empty()) return;
        std::vector<Work> batch;
        batch.swap(m_batch);
        m_batchBytes = 0;
        const size_t job = m_jobs.Add([batch = std::move(batch)] {
            for (const Work& w : batch) *w.ok = w.file->CompressData(w.type, nullptr);
        });
        for (auto slot = m_slots.rbegin(); slot != m_slots.rend() && slot->job == kNotYet; ++slot)
            slot->job = job;
    }

    zep::WorkerPool m_pool;
    // m_jobs goes first: it waits for every job, and the jobs write into m_slots.
    std::deque<Slot> m_slots;
    zep::OrderedJobs m_jobs;
    std::vector<Work> m_batch;  // files gathered for the next job
    size_t m_batchBytes = 0;
    // Result slot of each queued file still held by its package.
    std::unordered_map<const CFile*, size_t> m_queued;
    MyProgress* m_progress;
    FILE* m_out;
};

// Drops the entries that no "-- Start New Script --" line filled: there is nothing to
// write for them.
void RemoveEntriesWithoutPackage(CMultiZepFile* multi) {
    CLinkList<SMultiZepFile>* files = multi->GetFiles();
    for (CListNode<SMultiZepFile>* node = files->Front(); node;) {
        CListNode<SMultiZepFile>* following = node->next;
        if (SMultiZepFile* entry = node->data; !entry->Package) {
            files->remove(node, true);
            delete entry;
        }
        node = following;
    }
}

// Compresses and measures every entry of the multi-package. False when an entry's
// size could not be measured: writing it would give a file that cannot be read back.
// `why` then tells why the first such entry could not be written, when the writer said.
bool PrepareMulti(CMultiZepFile* multi, Compressor* compressor, std::string* why) {
    RemoveEntriesWithoutPackage(multi);
    bool measured = true;
    for (CListNode<SMultiZepFile>* node = multi->GetFiles()->Front(); node; node = node->next) {
        SMultiZepFile* entry = node->data;
        compressor->Print(entry->Package);
        zep::FileHandle scratch(zep::platform::OpenUnnamedTemporary());
        if (scratch && MeasureEntry(entry, scratch.get())) continue;
        const std::string said = entry->Package->GetLastErrorMessage();
        if (measured && !said.empty()) *why = zep::Escaped(entry->FileName) + ": " + said;
        measured = false;
    }
    return measured;
}

}  // namespace

bool MeasureEntry(SMultiZepFile* entry, FILE* scratch) {
    if (!entry->Package || !entry->Package->WriteData(scratch, nullptr)) return false;
    const std::int64_t size = zep::platform::Tell(scratch);
    if (size < 0) return false;
    rewind(scratch);
    std::unique_ptr<unsigned char[]> bytes = zep::ReadExact(scratch, static_cast<size_t>(size));
    if (!bytes) return false;
    entry->Size = size;
    delete[] entry->Data;
    entry->Data = bytes.release();
    CZepFile* package = entry->Package;
    for (CListNode<CFile>* node = package->GetFiles()->Front(); node; node = node->next)
        node->data->DeleteData();
    if (package->GetIcon()) package->GetIcon()->DeleteData();
    return true;
}

namespace {

// What follows the walk: compress and print every carried file, write `outPath`.
int WriteConverted(WalkState& state, Compressor& compressor, const String& outPath, FILE* out,
                   std::string* why) {
    fputs("* Reading zep data...", out);
    fputs(" (Done)\n", out);
    fputs("\nStarting to write new zep file\n", out);

    bool ready = true;
    if (state.Multi) {
        ready = PrepareMulti(state.Multi.get(), &compressor, why);
    } else {
        compressor.Print(state.FirstPackage.get());
    }

    fprintf(out, "* Writing to %s... ", outPath.c_str());
    bool written = false;
    if (ready) {
        if (state.Multi)
            written = state.Multi->WriteFile(outPath);
        else
            written = state.FirstPackage->WriteFile(outPath, nullptr);
    }
    if (ready && !written)
        *why = state.Multi ? state.Multi->GetLastErrorMessage()
                           : state.FirstPackage->GetLastErrorMessage();
    if (!written) {
        // The writer's reason follows on a line of its own: the entry it refused, or the
        // output it could not write.
        fputs("(Error)\n", out);
        if (!why->empty()) fprintf(out, "%s\n", why->c_str());
        return 0;
    }
    fputs("(Done)\n", out);
    fputs("ZEP file has been converted successfully\n", out);
    return 1;
}

// Text printed to memory, to be shown later or dropped.
class HeldOutput {
  public:
    FILE* stream() const { return m_text.stream(); }
    // Writes what was printed so far to `out`.
    void CopyTo(FILE* out) {
        std::string text;
        if (m_text.Contents(&text) && !text.empty()) fwrite(text.data(), 1, text.size(), out);
    }

  private:
    zep::platform::MemoryWriter m_text;
};

}  // namespace

int ConvertDecodedText(char* text, std::int64_t length, const String& outPath, FILE* out,
                       std::string* why) {
    std::string unused;
    if (!why) why = &unused;
    MyProgress progress(out);
    // The packages outlive the compressor, whose jobs work on their entries.
    WalkState state(text, length, out);
    Compressor compressor(&progress, out);
    state.Sink = &compressor;

    fputs("* Reading zep data...\n", out);
    if (!WalkText(state)) return 0;
    return WriteConverted(state, compressor, outPath, out, why);
}

int ConvertArrivingText(char* text, TextFeed* feed, const String& outPath, FILE* out) {
    MyProgress progress(out);
    HeldOutput held;
    if (!held.stream()) {
        // Nowhere to hold the walk's lines: wait for the whole text, then walk it.
        if (!feed->Complete()) {
            fputs("\t(Error)\n", out);
            return 0;
        }
        fputs("< (Done)\n", out);
        return ConvertDecodedText(text, feed->More(text, 0), outPath, out);
    }

    WalkState state(text, 0, held.stream());
    Compressor compressor(&progress, out);
    state.Feed = feed;
    state.Sink = &compressor;
    fputs("* Reading zep data...\n", held.stream());
    const bool walked = WalkText(state);
    if (!feed->Complete()) {
        fputs("\t(Error)\n", out);
        return 0;
    }
    fputs("< (Done)\n", out);
    held.CopyTo(out);
    if (!walked) return 0;
    state.Out = out;
    std::string why;
    return WriteConverted(state, compressor, outPath, out, &why);
}
