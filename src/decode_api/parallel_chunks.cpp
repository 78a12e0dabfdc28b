#include "decode_api/parallel_chunks.h"

#include "capture/input.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Korvel::DecodeApi {
namespace {

namespace cap = Korvel::Capture;

// What one thread has inflated: pieces of its chunks in order, each chunk closed by an empty
// piece, or the failure that stopped it.
struct Piece {
    std::vector<std::uint8_t>* buffer = nullptr; // null closes a chunk
    std::size_t size = 0;
    std::exception_ptr failure;
};

class Lane {
public:
    explicit Lane(std::size_t pieces) : store_(pieces) {
        for (auto& b : store_) {
            b.resize(kPieceBytes);
            free_.push_back(&b);
        }
    }

    // For the inflating thread: a buffer to fill, once the decoder has given one back.
    std::vector<std::uint8_t>* take(const std::atomic<bool>& stopping) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || stopping; });
        if (stopping) {
            return nullptr;
        }
        std::vector<std::uint8_t>* b = free_.front();
        free_.pop_front();
        return b;
    }
    void put(Piece piece) {
        {
            const std::lock_guard lock(mutex_);
            ready_.push_back(std::move(piece));
        }
        changed_.notify_all();
    }
    // For the decoder: the next piece in order.
    Piece next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty(); });
        Piece p = std::move(ready_.front());
        ready_.pop_front();
        return p;
    }
    void giveBack(std::vector<std::uint8_t>* b) {
        {
            const std::lock_guard lock(mutex_);
            free_.push_back(b);
        }
        changed_.notify_all();
    }
    void wake() { changed_.notify_all(); }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> store_;
    std::deque<std::vector<std::uint8_t>*> free_;
    std::deque<Piece> ready_;
};

bool sameChunk(const cap::ZipEntry& a, const cap::ZipEntry& b) {
    return a.name == b.name && a.size == b.size && a.compressedSize == b.compressedSize &&
           a.crc == b.crc && a.dataOffset == b.dataOffset && a.method == b.method;
}

} // namespace

void inflateInOrder(const std::string& path, const cap::ReadOptions& read,
                    const cap::SigrokSession& session, unsigned threads,
                    const std::function<void(std::span<const std::uint8_t>)>& feed) {
    const std::size_t chunks = session.logicChunks.size();
    threads = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1U), chunks));
    if (threads <= 1) {
        std::vector<std::uint8_t> piece(kPieceBytes);
        for (const cap::ZipEntry* e : session.logicChunks) {
            cap::ZipArchive::Reader reader = session.archive.open(*e);
            for (std::size_t got; (got = reader.read(piece)) > 0;) {
                feed(std::span(piece).first(got));
            }
        }
        return;
    }
    // Thread t inflates chunks t, t + threads, t + 2 threads, ... into its lane; the decoder
    // takes the lanes in turn, chunk by chunk.
    std::vector<std::unique_ptr<Lane>> lanes;
    for (unsigned t = 0; t < threads; ++t) {
        lanes.push_back(std::make_unique<Lane>(kPiecesPerThread));
    }
    std::atomic<bool> stopping = false;
    const auto stopAll = [&] {
        stopping = true;
        // Taken and released so that no thread can miss the wake-up between its check and its
        // wait.
        for (auto& lane : lanes) {
            { const std::lock_guard lock(lane->mutex()); }
            lane->wake();
        }
    };
    const auto inflate = [&](unsigned t) {
        Lane& lane = *lanes[t];
        try {
            // A session of its own: the file is read by offset, one position per reader.
            const cap::SigrokSession own(cap::openFileSource(path), read);
            if (own.logicChunks.size() != chunks) {
                throw cap::CaptureError(path + ": the file changed while it was read");
            }
            for (std::size_t c = t; c < chunks; c += threads) {
                if (!sameChunk(*own.logicChunks[c], *session.logicChunks[c])) {
                    throw cap::CaptureError(path + ": the file changed while it was read");
                }
                cap::ZipArchive::Reader reader = own.archive.open(*own.logicChunks[c]);
                for (;;) {
                    std::vector<std::uint8_t>* b = lane.take(stopping);
                    if (b == nullptr) {
                        return;
                    }
                    const std::size_t got = reader.read(*b);
                    if (got == 0) {
                        lane.giveBack(b);
                        break;
                    }
                    lane.put(Piece{b, got, nullptr});
                }
                lane.put(Piece{}); // the chunk is done
            }
        } catch (...) {
            lane.put(Piece{nullptr, 0, std::current_exception()});
        }
    };
    std::vector<std::thread> workers;
    const auto joinAll = [&] {
        stopAll();
        for (std::thread& w : workers) {
            w.join();
        }
    };
    try {
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back(inflate, t);
        }
        for (std::size_t c = 0; c < chunks; ++c) {
            Lane& lane = *lanes[c % threads];
            for (;;) {
                Piece p = lane.next();
                if (p.failure) {
                    std::rethrow_exception(p.failure);
                }
                if (p.buffer == nullptr) {
                    break;
                }
                feed(std::span(*p.buffer).first(p.size));
                lane.giveBack(p.buffer);
            }
        }
    } catch (...) {
        joinAll();
        throw;
    }
    joinAll();
}

} // namespace Korvel::DecodeApi
