/*
 * Fixed-point 4×4 matrices with 12 fractional bits (4096 is 1.0), and the per-mode matrix state
 * they feed: a mode is picked first, and each operation then acts on the projection,
 * position/vector or texture matrix that mode names. Projection and texture each keep one saved
 * slot behind a one-bit pointer, while position and vector share a 32-entry stack. Going past a
 * stack's range sets `error`, but the operation still goes ahead. A change to position or
 * projection marks the clip matrix stale, and refresh_clip rebuilds it on demand.
 */
#include "emu_nds/gpu3d/geometry/matrix.hpp"

namespace emu_nds::gpu3d::geometry::matrix {

Matrix Matrix::identity() {
    Matrix r;
    // Indices 0, 5, 10 and 15 are the diagonal in the row-by-row layout that mul writes with 4 * r
    // + k.
    for (int i = 0; i < 4; ++i) r.m[5 * i] = 4096;
    return r;
}

Matrix Matrix::mul(const Matrix& a, const Matrix& b) {
    Matrix c;
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) {
            int64_t sum = 0;
            // Products of two 32-bit entries need 64 bits: 4096 * 4096 = 16777216, which the shift
            // below brings back to 4096.
            for (int i = 0; i < 4; ++i) sum += int64_t{a.at(r, i)} * b.at(i, k);
            // Dropping 12 bits rescales so that 1.0 stays 4096; the shift floors negative sums,
            // and the cast keeps the low 32 bits.
            c.m[4 * r + k] = static_cast<int32_t>(sum >> 12);
        }
    return c;
}

std::array<Matrix, 32> Matrices::filled() {
    std::array<Matrix, 32> a;
    a.fill(Matrix::identity());
    return a;
}

void Matrices::push() {
    switch (mode) {
    case PROJECTION:
        // A second push without a pop sets the error flag but still overwrites the single slot.
        if (projection_pointer == 1) error = true;
        projection_slot = projection;
        projection_pointer ^= 1;
        break;
    case TEXTURE:
        if (texture_pointer == 1) error = true;
        texture_slot = texture;
        texture_pointer ^= 1;
        break;
    default:
        // The pointer runs 0..63. Pushing at 31 flags an error yet still writes slot 31, and 63
        // wraps to 0.
        if (stack_pointer >= 31) error = true;
        position_stack[stack_pointer & 31] = position;
        vector_stack[stack_pointer & 31] = vector;
        stack_pointer = static_cast<uint8_t>((stack_pointer + 1) & 63);
    }
}

void Matrices::pop(uint32_t p0) {
    switch (mode) {
    case PROJECTION:
        if (projection_pointer != 1) error = true;
        projection_pointer ^= 1;
        projection = projection_slot;
        clip_stale = true;
        break;
    case TEXTURE:
        if (texture_pointer != 1) error = true;
        texture_pointer ^= 1;
        texture = texture_slot;
        break;
    default:
        // Pops p0 entries off the 6-bit pointer. At 2 with p0 = 1 it reads slot 1, the last one
        // pushed; at 0 it wraps to 63, flags the error and reads slot 31.
        stack_pointer = static_cast<uint8_t>((stack_pointer - p0) & 63);
        if (stack_pointer > 30) error = true;
        position = position_stack[stack_pointer & 31];
        vector = vector_stack[stack_pointer & 31];
        clip_stale = true;
    }
}

void Matrices::store(uint32_t p0) {
    switch (mode) {
    case PROJECTION: projection_slot = projection; break;
    case TEXTURE: texture_slot = texture; break;
    default:
        // Slot 31 is flagged but still written, and higher indices wrap through & 31.
        if ((p0 & 31) == 31) error = true;
        position_stack[p0 & 31] = position;
        vector_stack[p0 & 31] = vector;
    }
}

void Matrices::restore(uint32_t p0) {
    switch (mode) {
    case PROJECTION:
        projection = projection_slot;
        clip_stale = true;
        break;
    case TEXTURE: texture = texture_slot; break;
    default:
        if ((p0 & 31) == 31) error = true;
        position = position_stack[p0 & 31];
        vector = vector_stack[p0 & 31];
        clip_stale = true;
    }
}

void Matrices::load_identity() { load(Matrix::identity()); }

void Matrices::load(const Matrix& x) {
    switch (mode) {
    case PROJECTION: projection = x; clip_stale = true; break;
    case POSITION: position = x; clip_stale = true; break;
    case POSITION_VECTOR: position = x; vector = x; clip_stale = true; break;
    // TEXTURE, and any other mode, lands here.
    default: texture = x;
    }
}

void Matrices::multiply(const Matrix& x) {
    switch (mode) {
    // The new matrix goes on the left, so the current matrix becomes x times current.
    case PROJECTION: projection = Matrix::mul(x, projection); clip_stale = true; break;
    case POSITION: position = Matrix::mul(x, position); clip_stale = true; break;
    case POSITION_VECTOR:
        position = Matrix::mul(x, position);
        vector = Matrix::mul(x, vector);
        clip_stale = true;
        break;
    default: texture = Matrix::mul(x, texture);
    }
}

void Matrices::scale(const Matrix& x) {
    // In this mode scaling leaves the vector matrix alone, unlike multiply.
    if (mode == POSITION_VECTOR) {
        position = Matrix::mul(x, position);
        clip_stale = true;
    } else {
        multiply(x);
    }
}

const Matrix& Matrices::refresh_clip() {
    // Recomputed only after a change has marked it stale, so calls between changes reuse the
    // cached product.
    if (clip_stale) {
        clip = current_clip();
        clip_stale = false;
    }
    return clip;
}

// Position goes on the left and projection on the right.
Matrix Matrices::current_clip() const { return Matrix::mul(position, projection); }

// Reinterprets the word's bits as two's complement: 0xFFFFF000 becomes -4096, that is -1.0.
static int32_t s(uint32_t v) { return static_cast<int32_t>(v); }

Matrix Matrices::from_4x4(const uint32_t* p) {
    Matrix r;
    for (int i = 0; i < 16; ++i) r.m[i] = s(p[i]);
    return r;
}

Matrix Matrices::from_4x3(const uint32_t* p) {
    Matrix r;
    for (int row = 0; row < 4; ++row)
        for (int c = 0; c < 3; ++c) r.m[4 * row + c] = s(p[3 * row + c]);
    r.m[15] = 4096;
    return r;
}

Matrix Matrices::from_3x3(const uint32_t* p) {
    Matrix r;
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c) r.m[4 * row + c] = s(p[3 * row + c]);
    r.m[15] = 4096;
    return r;
}

Matrix Matrices::from_scale(const uint32_t* p) {
    Matrix r;
    r.m[0] = s(p[0]);
    r.m[5] = s(p[1]);
    r.m[10] = s(p[2]);
    r.m[15] = 4096;
    return r;
}

Matrix Matrices::from_translation(const uint32_t* p) {
    Matrix r = Matrix::identity();
    // The translation sits in the fourth row, in entries 12 to 14.
    r.m[12] = s(p[0]);
    r.m[13] = s(p[1]);
    r.m[14] = s(p[2]);
    return r;
}

}  // namespace emu_nds::gpu3d::geometry::matrix
