// Texture lookups of the material functions, the twin of
// core/shading/texture_sampling.h (texel fetches at one MIP level,
// MIP selection from the ray footprint, the spectral and scalar values of
// texture fields) and of rgb2spec_reflectance in
// core/device/rgb_spectrum_model.h.
//
// Invalid texels of a texture with a validity mask arrive as quiet NaNs in
// the texel array (copy_texture_texels): nearest filtering finds no value
// there and the bilinear blend drops them, as the host's mask does.
//
// Included by lib/material_closure.glsl when the program defines
// ORVIK_TEXTURES; the program then declares `texture_records`
// (DeviceTextureRecord), `texels` and `texture_wavelengths` (float).
#ifndef ORVIK_LIB_TEXTURE_SAMPLING_GLSL
#define ORVIK_LIB_TEXTURE_SAMPLING_GLSL

const int kTextureMappingUv = 0;
const int kTextureMappingWorldXy = 1;
const int kTextureFilterNearest = 0;
const int kTextureFilterMipBilinear = 2;
const int kTextureWrapClamp = 0;
const int kTextureWrapRepeat = 1;
const int kTextureEncodingTabulated = 0;
const int kTextureEncodingRgb2Spec = 1;

const uint kFieldSourceTexture = 1u;

// Wavelength range of the RGB2Spec reflectance, nm.
const float kRgb2SpecMinWavelengthNm = 360.0;
const float kRgb2SpecMaxWavelengthNm = 830.0;

// The reflectance that three RGB2Spec coefficients describe at a wavelength.
float rgb2spec_reflectance(vec3 coefficients, float wavelength_nm) {
    precise float x = (coefficients.x * wavelength_nm + coefficients.y) * wavelength_nm + coefficients.z;
    if (abs(x) > 1e18) return x > 0.0 ? 1.0 : 0.0;
    precise float r = 0.5 + x / (2.0 * sqrt(1.0 + x * x));
    return r;
}

// Channel `channel` of `tex` at MIP level `level` (nearest or bilinear, uv or
// world x, y mapping); invalid as on the host.
PropertyValue texture_sample_level(DeviceTextureRecord tex, ShadingContext ctx, int channel, int level) {
    if (tex.width <= 0 || tex.height <= 0 || tex.channels <= 0) return invalid_property();
    if (level < 0 || level >= tex.mip_level_count || channel < 0 || channel >= tex.channels) {
        return invalid_property();
    }
    int w = tex.width;
    int h = tex.height;
    int first_texel = 0;
    for (int l = 0; l < level; ++l) {
        first_texel += w * h;
        w = w > 1 ? (w + 1) / 2 : 1;
        h = h > 1 ? (h + 1) / 2 : 1;
    }
    float last_x = float(w - 1);
    float last_y = float(h - 1);

    precise float f = 0.0;
    precise float g = 0.0;
    if (tex.mapping == kTextureMappingWorldXy) {
        if (tex.wrap != kTextureWrapClamp) return invalid_property();
        float scale = ldexp(1.0, -level);
        float x = ctx.position.x;
        float y = ctx.position.y;
        f = (tex.world_to_texel_row0[0] * x + tex.world_to_texel_row0[1] * y + tex.world_to_texel_row0[2] + 0.5) *
                scale -
            0.5;
        g = (tex.world_to_texel_row1[0] * x + tex.world_to_texel_row1[1] * y + tex.world_to_texel_row1[2] + 0.5) *
                scale -
            0.5;
        if (!is_finite(f) || !is_finite(g)) return invalid_property();
        f = f < 0.0 ? 0.0 : (f > last_x ? last_x : f);
        g = g < 0.0 ? 0.0 : (g > last_y ? last_y : g);
    } else if (tex.mapping == kTextureMappingUv) {
        if (!ctx.has_uv) return invalid_property();
        precise float u = ctx.uv.x;
        precise float v = ctx.uv.y;
        if (!is_finite(u) || !is_finite(v)) return invalid_property();
        if (tex.wrap == kTextureWrapRepeat) {
            u -= floor(u);
            v -= floor(v);
        } else if (tex.wrap == kTextureWrapClamp) {
            u = u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : u);
            v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
        } else {
            return invalid_property();
        }
        f = last_x * u;
        g = last_y * (1.0 - v);  // v = 1 is the first row
        f = f > last_x ? last_x : f;
        g = g > last_y ? last_y : (g < 0.0 ? 0.0 : g);
    } else {
        return invalid_property();
    }

    int channels = tex.channels;
    if (tex.values_offset < 0 || tex.values_offset + (first_texel + w * h) * channels > int(texels.length())) {
        return invalid_property();
    }
    int base = tex.values_offset + first_texel * channels;

    if (tex.filter_mode == kTextureFilterNearest) {
        int x = int(f + 0.5);
        int y = int(g + 0.5);
        return finite_property(texels[base + channels * (x + w * y) + channel]);
    }

    int x0 = int(floor(f));
    int y0 = int(floor(g));
    int x1 = x0 + 1 < w ? x0 + 1 : x0;
    int y1 = y0 + 1 < h ? y0 + 1 : y0;
    precise float fx = f - float(x0);
    precise float fy = g - float(y0);
    int xs[4] = int[4](x0, x1, x0, x1);
    int ys[4] = int[4](y0, y0, y1, y1);
    precise float weights[4] = float[4]((1.0 - fx) * (1.0 - fy), fx * (1.0 - fy), (1.0 - fx) * fy, fx * fy);
    float values[4];
    bool masked = false;
    for (int i = 0; i < 4; ++i) {
        values[i] = texels[base + channels * (xs[i] + w * ys[i]) + channel];
        masked = masked || isnan(values[i]);
    }
    precise float weight_sum = 1.0;
    if (masked) {
        weight_sum = 0.0;
        for (int i = 0; i < 4; ++i) {
            if (isnan(values[i])) weights[i] = 0.0;
            weight_sum += weights[i];
        }
        if (!(weight_sum > 0.0)) return invalid_property();
    }
    precise float sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        if (weights[i] != 0.0) sum += weights[i] * values[i];
    }
    return finite_property(sum / weight_sum);
}

// The MIP level coordinate of the context's footprint: log2 of the longer
// footprint axis in level-0 texels, 0 at or below one texel, at most
// levels - 1.
float texture_mip_lambda(DeviceTextureRecord tex, ShadingContext ctx) {
    precise float ax, ay, bx, by;
    if (tex.mapping == kTextureMappingWorldXy) {
        vec4 fp = ctx.footprint_xy;
        ax = tex.world_to_texel_row0[0] * fp.x + tex.world_to_texel_row0[1] * fp.y;
        ay = tex.world_to_texel_row1[0] * fp.x + tex.world_to_texel_row1[1] * fp.y;
        bx = tex.world_to_texel_row0[0] * fp.z + tex.world_to_texel_row0[1] * fp.w;
        by = tex.world_to_texel_row1[0] * fp.z + tex.world_to_texel_row1[1] * fp.w;
    } else {
        ax = float(tex.width) * ctx.dudx;
        ay = float(tex.height) * ctx.dvdx;
        bx = float(tex.width) * ctx.dudy;
        by = float(tex.height) * ctx.dvdy;
    }
    precise float lx = sqrt(ax * ax + ay * ay);
    precise float ly = sqrt(bx * bx + by * by);
    float m = lx > ly ? lx : ly;
    if (!(m > 1.0) || !is_finite(m)) return 0.0;
    float top = float(tex.mip_level_count - 1);
    float lambda = log2(m);
    return lambda < top ? lambda : top;
}

// Channel `channel` of `tex` at the context: the blend of the two levels
// around the footprint's lambda for a MIP-filtered pyramid, else level 0.
// Both levels go through one fetch: every call is inlined.
PropertyValue texture_sample(DeviceTextureRecord tex, ShadingContext ctx, int channel) {
    bool mip = tex.filter_mode == kTextureFilterMipBilinear && tex.mip_level_count > 1;
    float lambda = mip ? texture_mip_lambda(tex, ctx) : 0.0;
    int k = int(floor(lambda));
    int levels = mip && k + 1 < tex.mip_level_count ? 2 : 1;
    PropertyValue fetched[2] = PropertyValue[2](invalid_property(), invalid_property());
    for (int j = 0; j < levels; ++j) fetched[j] = texture_sample_level(tex, ctx, channel, k + j);
    PropertyValue a = fetched[0];
    PropertyValue b = fetched[1];
    if (levels == 1) return a;
    if (a.valid && b.valid) {
        precise float t = lambda - float(k);
        precise float blend = a.value + (b.value - a.value) * t;
        return finite_property(blend);
    }
    return a.valid ? a : b;
}

// The texture's outside-spectral value, valid only within [0, 1].
PropertyValue outside_spectral_value(DeviceTextureRecord tex) {
    float v = tex.outside_spectral_value;
    return PropertyValue(v, v >= 0.0 && v <= 1.0);
}

// The constant field that stands in where a texture field gives no value.
PropertyValue fallback_property_value(MaterialTablesView view, DevicePropertyField field, ShadingContext ctx) {
    if (!has_field(view, field.fallback_field)) return invalid_property();
    DevicePropertyField fb = property_fields[field.fallback_field];
    if (fb.source != kFieldSourceConstant || fb.value_type != field.value_type || fb.quantity != field.quantity) {
        return invalid_property();
    }
    return constant_property_at(view, fb, ctx);
}

bool field_texture_valid(DevicePropertyField field) {
    return field.offset >= 0 && field.offset < int(texture_records.length());
}

// The value at the context's band wavelength of a spectral texture field:
// RGB2Spec coefficients, one tabulated channel, or n channels at n listed
// wavelengths blended linearly; the field's fallback where the fetches give
// none.
PropertyValue texture_spectral_value(MaterialTablesView view, DevicePropertyField field, ShadingContext ctx,
                                     uint quantity) {
    if (field.source != kFieldSourceTexture || field.quantity != quantity || field.value_type != kFieldValueSpectral) {
        return invalid_property();
    }
    if (!field_texture_valid(field)) return invalid_property();
    DeviceTextureRecord tex = texture_records[field.offset];
    if (tex.channels <= 0 || uint(tex.channels) != field.count) return invalid_property();
    float wl = ctx.band_wavelength_nm;
    // What to fetch: `fetches` channels from `first_channel`; RGB2Spec
    // coefficients, one channel, or two blended by `t`. The fetches share one
    // lookup: every call is inlined.
    bool rgb = tex.encoding == kTextureEncodingRgb2Spec;
    int first_channel = 0;
    int fetches = 1;
    float t = 0.0;
    if (rgb) {
#ifndef ORVIK_TEXTURES_RGB2SPEC
        return invalid_property();
#endif
        if (tex.channels != 3 || !(wl > 0.0)) return invalid_property();
        if (wl < kRgb2SpecMinWavelengthNm || wl > kRgb2SpecMaxWavelengthNm) return outside_spectral_value(tex);
        fetches = 3;
    } else if (tex.encoding == kTextureEncodingTabulated) {
        int n = tex.channels;
        int listed = tex.wavelength_count;
        int first = tex.wavelengths_offset;
        if (listed > 0 && (first < 0 || first + listed > int(texture_wavelengths.length()))) {
            return invalid_property();
        }
        if (n == 1) {
            if (listed == 1) {
                if (!(wl > 0.0)) return invalid_property();
                if (wl != texture_wavelengths[first]) return outside_spectral_value(tex);
            } else if (listed != 0) {
                return invalid_property();
            }
        } else {
            if (listed != n || !(wl > 0.0)) return invalid_property();
            if (wl < texture_wavelengths[first] || wl > texture_wavelengths[first + n - 1]) {
                return outside_spectral_value(tex);
            }
            int k = 1;
            while (k < n - 1 && texture_wavelengths[first + k] < wl) ++k;
            float wk = texture_wavelengths[first + k];
            if (wk == wl) {
                first_channel = k;
            } else {
                float wj = texture_wavelengths[first + k - 1];
                first_channel = k - 1;
                fetches = 2;
                t = (wl - wj) / (wk - wj);
            }
        }
    } else {
        return invalid_property();
    }
    float values[3] = float[3](0.0, 0.0, 0.0);
    bool all_valid = true;
    for (int j = 0; j < fetches; ++j) {
        PropertyValue v = texture_sample(tex, ctx, first_channel + j);
        all_valid = all_valid && v.valid;
        values[j] = v.value;
    }
    PropertyValue fetched = invalid_property();
    if (all_valid) {
        if (rgb) {
            fetched = finite_property(rgb2spec_reflectance(vec3(values[0], values[1], values[2]), wl));
        } else if (fetches == 2) {
            precise float blend = values[0] + (values[1] - values[0]) * t;
            fetched = finite_property(blend);
        } else {
            fetched = PropertyValue(values[0], true);
        }
    }
    if (fetched.valid) return fetched;
    return fallback_property_value(view, field, ctx);
}

// The value of a scalar texture field (one channel), or its fallback.
PropertyValue texture_scalar_value(MaterialTablesView view, DevicePropertyField field, ShadingContext ctx) {
    if (!field_texture_valid(field)) return invalid_property();
    DeviceTextureRecord tex = texture_records[field.offset];
    if (tex.channels != 1) return invalid_property();
    PropertyValue v = texture_sample(tex, ctx, 0);
    if (v.valid) return v;
    return fallback_property_value(view, field, ctx);
}

#endif
