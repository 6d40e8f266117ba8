// Spectral building blocks: periodic Hann window, radix-2 FFT with its
// one-sided power spectrum, triangular mel bank, log with floor, and the
// feature-window floor and normalisation. Templates and live windows go
// through the same steps, so each step keeps its stated order and precision.
//
// An fft plan carries scratch space and belongs to one thread at a time;
// a MelBank is read-only after construction.
#pragma once

#include <complex>
#include <memory>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/dsp/params.h"

namespace cw::dsp {

// Fills w with the periodic Hann window of its length (w[0] = 0).
void hannPeriodic(std::span<float> w);

// One FFT plan of a fixed power-of-two length.
class fft {
 public:
  // n must be a power of two of at least 2; otherwise the process stops.
  explicit fft(int n);
  int n() const { return n_; }
  // In place, unscaled; x must hold n values.
  void transform(std::span<std::complex<double>> x, bool inverse);
  void forward(std::span<std::complex<double>> x) { transform(x, false); }
  // One-sided power of a real frame of n samples into n/2 + 1 values.
  void spectrum(std::span<double> power, std::span<const float> frame);

 private:
  void run(bool inverse);  // transforms re_/im_

  int n_;
  std::vector<int> rev_;
  std::vector<std::complex<double>> tw_;  // tw[j] = exp(-2*pi*i*j/n)
  // The twiddles of each stage laid out contiguously (k = 0 .. size/2-1 at
  // stageOff_[stage]), so the butterflies read them in order.
  std::vector<double> stRe_, stIm_;
  // Scratch: the work list as separate real and imaginary parts.
  std::vector<double> re_, im_;
};

std::unique_ptr<fft> newFFT(int n);

double hzToMel(double f);
double melToHz(double m);

// Triangular filters, each divided by its width in Hz.
struct MelBank {
  int Bands = 0;
  int Bins = 0;                  // FrameSize/2 + 1
  std::vector<double> Weights;   // Bands x Bins, row b = band b
  std::vector<double> CentersHz; // per band

  // Band energies of one power spectrum, skipping zero weights.
  void apply(std::span<const double> power, std::span<double> mel) const;

  // Non-zero weights per band (bins ascending), for apply.
  struct tap {
    int bin;
    double w;
  };
  std::vector<std::vector<tap>> taps;
};

Result<MelBank> NewMelBank(const Params& p);

// 10*log10(max(e, 1e-12)) per band energy, as 32-bit values.
std::vector<float> logMel(std::span<const double> mel);
// Raises every value more than 20 dB below the window's largest.
void applyWindowFloor(std::span<float> v);
// Floor, mean removal and unit length, in place; a window without
// variation becomes all zeros.
std::vector<float>& normalizeInPlace(std::vector<float>& v);
// A normalised copy; v stays as it is.
std::vector<float> Normalize(std::span<const float> v);

}  // namespace cw::dsp
