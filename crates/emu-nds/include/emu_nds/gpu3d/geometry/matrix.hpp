#pragma once
// The geometry engine's matrices: 4x4 signed 20.12 values, row-major, row vectors multiplied
// from the left; the projection, position, vector and texture matrices with their stacks.

#include <array>
#include <cstdint>

namespace emu_nds::gpu3d::geometry::matrix {

struct Matrix {
    std::array<int32_t, 16> m{};

    static Matrix identity();
    // c = (a * b) >> 12, 64-bit sums, truncated to 32 bits.
    static Matrix mul(const Matrix& a, const Matrix& b);
    int32_t at(int row, int column) const { return m[4 * row + column]; }
    bool operator==(const Matrix&) const = default;
};

enum Mode : uint8_t { PROJECTION = 0, POSITION = 1, POSITION_VECTOR = 2, TEXTURE = 3 };

struct Matrices {
    uint8_t mode = PROJECTION;
    Matrix projection = Matrix::identity();
    Matrix position = Matrix::identity();
    Matrix vector = Matrix::identity();
    Matrix texture = Matrix::identity();
    Matrix projection_slot = Matrix::identity();
    uint8_t projection_pointer = 0;
    std::array<Matrix, 32> position_stack = filled();
    std::array<Matrix, 32> vector_stack = filled();
    uint8_t stack_pointer = 0;  // 0..63, the low five bits select the slot
    Matrix texture_slot = Matrix::identity();
    uint8_t texture_pointer = 0;
    bool error = false;
    Matrix clip = Matrix::identity();
    bool clip_stale = false;

    void set_mode(uint32_t p0) { mode = static_cast<uint8_t>(p0 & 3); }
    void push();
    void pop(uint32_t p0);
    void store(uint32_t p0);
    void restore(uint32_t p0);
    void load_identity();
    void load(const Matrix& x);
    // current = x * current (both position and vector in mode 2).
    void multiply(const Matrix& x);
    void scale(const Matrix& x);
    // The clip matrix, recomputed first when stale.
    const Matrix& refresh_clip();
    // position * projection, without storing it.
    Matrix current_clip() const;
    bool operator==(const Matrices&) const = default;

    // Matrices built from command parameters.
    static Matrix from_4x4(const uint32_t* p);
    static Matrix from_4x3(const uint32_t* p);
    static Matrix from_3x3(const uint32_t* p);
    static Matrix from_scale(const uint32_t* p);
    static Matrix from_translation(const uint32_t* p);

private:
    static std::array<Matrix, 32> filled();
};

}  // namespace emu_nds::gpu3d::geometry::matrix
