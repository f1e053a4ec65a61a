// The amplitude of one frequency in a block of PCM (Goertzel), for the tone checks of the
// audio tests and peer programs.
#ifndef TESTS_COMMON_TONE_H
#define TESTS_COMMON_TONE_H

#include <math.h>
#include <stdint.h>

#include <vector>

// Amplitude of the hz component of x, sampled at rate.
inline double tone_amplitude(const std::vector<int16_t> &x, double hz, double rate) {
  const double c = 2.0 * cos(2.0 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2.0 * sqrt(p > 0 ? p : 0) / (double)x.size();
}

#endif
