// Synthetic I2C traffic as packed logic samples (bit 0 SCL, bit 1 SDA), with every phase's
// duration under the test's control, so that each bus condition can be produced on purpose.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace Korvel::Testing {

struct BusTiming {
    double low = 5e-6;        // tLOW
    double high = 5e-6;       // tHIGH
    double dataSetup = 1e-6;  // SDA change to SCL rise, inside tLOW
    double startHold = 5e-6;  // tHD;STA
    double startSetup = 5e-6; // tSU;STA
    double stopSetup = 5e-6;  // tSU;STO
    double busFree = 10e-6;   // tBUF after a STOP
};

class BusBuilder {
public:
    explicit BusBuilder(double sampleRate, BusTiming timing = {}) : rate_(sampleRate), t_(timing) {}

    double now() const { return static_cast<double>(samples.size()) / rate_; }

    BusBuilder& idle(double seconds) {
        hold(seconds);
        return *this;
    }
    // SDA falls while SCL is high; SCL stays high.
    BusBuilder& startCondition() {
        sda_ = false;
        hold(t_.startHold);
        return *this;
    }
    BusBuilder& start() {
        startCondition();
        return sclLow();
    }
    BusBuilder& sclLow() {
        scl_ = false;
        return *this;
    }
    // SDA rises while SCL is high: a STOP when SCL is already high.
    BusBuilder& sdaRise() {
        sda_ = true;
        hold(t_.busFree);
        return *this;
    }
    // From SCL low: release SDA, raise SCL, then pull SDA low while SCL stays high.
    BusBuilder& repeatedStart() {
        hold(t_.low - t_.dataSetup);
        sda_ = true;
        hold(t_.dataSetup);
        scl_ = true;
        hold(t_.startSetup);
        return start();
    }
    BusBuilder& bit(bool value, double high = -1) {
        hold(t_.low - t_.dataSetup);
        sda_ = value;
        hold(t_.dataSetup);
        scl_ = true;
        hold(high < 0 ? t_.high : high);
        scl_ = false;
        return *this;
    }
    BusBuilder& byte(std::uint8_t value, bool ack) {
        for (int k = 7; k >= 0; --k) {
            bit(((value >> k) & 1U) != 0);
        }
        return bit(!ack);
    }
    // Eight bits and the acknowledge clock (NACK), which a repeated START cuts short: SDA
    // falls while SCL is still high at the ninth clock. SCL is left high.
    BusBuilder& byteThenStartInAck(std::uint8_t value) {
        for (int k = 7; k >= 0; --k) {
            bit(((value >> k) & 1U) != 0);
        }
        hold(t_.low - t_.dataSetup);
        sda_ = true;
        hold(t_.dataSetup);
        scl_ = true;
        hold(t_.high / 2);
        return startCondition();
    }
    BusBuilder& stop() {
        hold(t_.low - t_.dataSetup);
        sda_ = false;
        hold(t_.dataSetup);
        scl_ = true;
        hold(t_.stopSetup);
        sda_ = true;
        hold(t_.busFree);
        return *this;
    }
    // SCL held low for extra time (clock stretching by a slave).
    BusBuilder& stretch(double seconds) {
        hold(seconds);
        return *this;
    }
    BusBuilder& finish() {
        hold(1.0 / rate_);
        return *this;
    }

    std::vector<std::uint8_t> samples;

private:
    void hold(double seconds) {
        const auto n = static_cast<std::size_t>(std::llround(seconds * rate_));
        samples.insert(samples.end(), n,
                       static_cast<std::uint8_t>((scl_ ? 1U : 0U) | (sda_ ? 2U : 0U)));
    }

    double rate_;
    BusTiming t_;
    bool scl_ = true;
    bool sda_ = true;
};

} // namespace Korvel::Testing
