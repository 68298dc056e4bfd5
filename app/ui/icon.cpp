/*
 * Renders the application icon in software, one pixel at a time, by averaging a 3×3 grid of
 * samples per pixel. Each sample composites, back to front, a rounded tile with a diagonal
 * gradient, two light rounded rectangles, a tinted rectangle inside the second, and a solid
 * triangle on top. Every shape is placed as a fraction of the size, so any size gives the same
 * picture. Colour is summed premultiplied and divided by the summed alpha at the end, which yields
 * straight alpha.
 */
#include "app/ui/icon.h"

#include <algorithm>
#include <cmath>

namespace marrowvane::ui {

namespace {

struct Rgb {
  float r, g, b;
};

// How much of a sample a rounded rectangle covers, from its signed distance.
float coverage(float x, float y, float cx, float cy, float hx, float hy, float radius) {
  // Signed distance to a box whose corners are rounded by `radius`: negative inside, positive
  // outside. Coverage ramps over one unit, so a sample exactly on the edge (d = 0) counts 0.5, and
  // d = -0.5 counts fully.
  const float qx = std::fabs(x - cx) - hx + radius;
  const float qy = std::fabs(y - cy) - hy + radius;
  const float ox = std::max(qx, 0.0f);
  const float oy = std::max(qy, 0.0f);
  const float d = std::min(std::max(qx, qy), 0.0f) + std::sqrt(ox * ox + oy * oy) - radius;
  return std::clamp(0.5f - d, 0.0f, 1.0f);
}

// Cross product of a→b with a→p. Its sign tells which side of the line a→b the point lies on.
float edge(float px, float py, float ax, float ay, float bx, float by) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

struct Sample {
  Rgb c{0, 0, 0};  // premultiplied
  float a = 0;
  // Source-over blending of a straight colour with `alpha` onto the premultiplied sample.
  void over(Rgb colour, float alpha) {
    c.r = colour.r * alpha + c.r * (1 - alpha);
    c.g = colour.g * alpha + c.g * (1 - alpha);
    c.b = colour.b * alpha + c.b * (1 - alpha);
    a = alpha + a * (1 - alpha);
  }
};

Sample sample(float x, float y, float s) {
  Sample out;
  // Gradient position: 0 at the top-left corner and 1 at the bottom-right, where x + y = 2s.
  const float t = std::min((x + y) / (2 * s), 1.0f);
  const Rgb tile{(1 - t) * 0.36f + t * 0.16f, (1 - t) * 0.42f + t * 0.78f, (1 - t) * 0.98f + t * 0.86f};
  out.over(tile, coverage(x, y, 0.50f * s, 0.50f * s, 0.46f * s, 0.46f * s, 0.22f * s));
  out.over({0.97f, 0.98f, 1.00f}, 0.95f * coverage(x, y, 0.36f * s, 0.46f * s, 0.20f * s, 0.14f * s, 0.03f * s));
  out.over({0.90f, 0.94f, 1.00f}, 0.95f * coverage(x, y, 0.66f * s, 0.56f * s, 0.18f * s, 0.13f * s, 0.03f * s));
  out.over({0.20f, 0.50f, 0.92f}, 0.55f * coverage(x, y, 0.66f * s, 0.56f * s, 0.16f * s, 0.11f * s, 0.02f * s));
  const float ax = 0.50f * s, ay = 0.42f * s, bx = 0.50f * s, by = 0.62f * s, cx = 0.65f * s, cy = 0.57f * s;
  const float e1 = edge(x, y, ax, ay, bx, by), e2 = edge(x, y, bx, by, cx, cy), e3 = edge(x, y, cx, cy, ax, ay);
  // A point is inside when all three edge values share a sign, whichever way the triangle winds.
  // The triangle replaces the sample outright; only the supersampling smooths its edges.
  if ((e1 >= 0 && e2 >= 0 && e3 >= 0) || (e1 <= 0 && e2 <= 0 && e3 <= 0)) {
    out.c = {0.08f, 0.10f, 0.18f};
    out.a = 1;
  }
  return out;
}

uint8_t channel(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

}  // namespace

std::vector<uint8_t> app_icon(uint32_t size) {
  std::vector<uint8_t> px;
  px.reserve(size_t(size) * size * 4);
  const float s = static_cast<float>(size);
  for (uint32_t py = 0; py < size; ++py) {
    for (uint32_t pxl = 0; pxl < size; ++pxl) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
          // The offsets (i + 0.5) / 3 put the samples at 1/6, 1/2 and 5/6 across the pixel.
          Sample one = sample(float(pxl) + (float(i) + 0.5f) / 3, float(py) + (float(j) + 0.5f) / 3, s);
          r += one.c.r;
          g += one.c.g;
          b += one.c.b;
          a += one.a;
        }
      }
      // Dividing the premultiplied sums by the summed alpha gives straight colour; a pixel no
      // shape touches is 0. Alpha is the mean of the nine samples.
      px.push_back(a > 0 ? channel(255 * r / a) : 0);
      px.push_back(a > 0 ? channel(255 * g / a) : 0);
      px.push_back(a > 0 ? channel(255 * b / a) : 0);
      px.push_back(channel(255 * a / 9));
    }
  }
  return px;
}

}  // namespace marrowvane::ui
