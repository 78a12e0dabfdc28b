// The kept edge list of packet decoding and clock stretching, cut into one window per STOP.
//
// A window holds the kept times t with windowStart < t < stop, in list order. When the
// entries at or above zero are non-decreasing (every real capture), a window that starts at or
// above zero is one run of them, found by two binary searches. Entries below zero (-1.0 marks
// taken after another mark, pre-trigger times) can only fall into windows that start below
// zero; those windows, and lists that are not ordered, are collected by a plain scan.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korvel::Waveform {

class EdgeWindows {
public:
    explicit EdgeWindows(const std::vector<double>& list) : list_(list) {
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (list[k] < 0.0) {
                hasLow_ = true;
                break;
            }
        }
        if (hasLow_) {
            for (std::size_t k = 0; k < list.size(); ++k) {
                if (!(list[k] < 0.0)) {
                    mainTimes_.push_back(list[k]);
                    mainAt_.push_back(k);
                }
            }
        }
        const std::vector<double>& main = hasLow_ ? mainTimes_ : list_;
        for (std::size_t k = 0; k < main.size(); ++k) {
            if (main[k] != main[k]) {
                mainSorted_ = false;
                mainStrict_ = false;
                break;
            }
            if (k > 0 && main[k] < main[k - 1]) {
                mainSorted_ = false;
            }
            if (k > 0 && !(main[k - 1] < main[k])) {
                mainStrict_ = false;
            }
        }
    }

    bool hasLow() const { return hasLow_; }
    // Every entry at or above zero is its own key.
    bool mainStrict() const { return mainStrict_; }
    // List index of each entry of the main run (entries not below zero), when hasLow().
    const std::vector<std::size_t>& mainAt() const { return mainAt_; }
    const std::vector<double>& mainTimes() const { return hasLow_ ? mainTimes_ : list_; }

    // Either sets [lo, hi) over the main run and returns true, or fills `picked` with list
    // indices and returns false.
    bool find(double windowStart, double stop, std::size_t& lo, std::size_t& hi,
              std::vector<std::size_t>& picked) const {
        if (mainSorted_ && (!hasLow_ || !(windowStart < 0.0))) {
            const std::vector<double>& main = mainTimes();
            // NaN bounds make both searches agree on an empty run, as the strict tests would.
            lo = static_cast<std::size_t>(std::upper_bound(main.begin(), main.end(), windowStart) -
                                          main.begin());
            hi = static_cast<std::size_t>(std::lower_bound(main.begin(), main.end(), stop) -
                                          main.begin());
            if (hi < lo) {
                hi = lo;
            }
            return true;
        }
        picked.clear();
        for (std::size_t k = 0; k < list_.size(); ++k) {
            if (windowStart < list_[k] && list_[k] < stop) {
                picked.push_back(k);
            }
        }
        return false;
    }

private:
    const std::vector<double>& list_;
    std::vector<double> mainTimes_;
    std::vector<std::size_t> mainAt_;
    bool hasLow_ = false;
    bool mainSorted_ = true;
    bool mainStrict_ = true;
};

// The next window start: the first of the first startCount START times, in array order, that
// lies strictly after the STOP. Non-decreasing STARTs (no NaN) allow a binary search.
class StartSearch {
public:
    StartSearch(const double* startTimes, std::int32_t startCount)
        : times_(startTimes), count_(startCount > 0 ? static_cast<std::size_t>(startCount) : 0) {
        for (std::size_t j = 0; j < count_; ++j) {
            if (times_[j] != times_[j] || (j > 0 && times_[j] < times_[j - 1])) {
                sorted_ = false;
                break;
            }
        }
    }

    // Leaves `windowStart` unchanged when no START lies after `stop`.
    void advance(double stop, double& windowStart) const {
        if (sorted_) {
            const double* found = std::upper_bound(times_, times_ + count_, stop);
            if (found != times_ + count_) {
                windowStart = *found;
            }
            return;
        }
        for (std::size_t j = 0; j < count_; ++j) {
            if (times_[j] > stop) {
                windowStart = times_[j];
                return;
            }
        }
    }

private:
    const double* times_;
    std::size_t count_;
    bool sorted_ = true;
};

} // namespace Korvel::Waveform
