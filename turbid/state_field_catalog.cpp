/*
 * Publishes the fields of a Turbid state as StateField descriptors and hashes what has been
 * published. One publication checks the entry, derives the dependencies and identities from the
 * state's token, builds a sunlit and a shaded descriptor for each field of the stage, and only
 * then registers them. Every registered descriptor gets a publication row holding its resource id,
 * and the snapshot hash walks these rows to reach the descriptors' content hashes. The hashes made
 * here are never zero, because zero marks an identity that has not been set.
 */
#include "turbid/state_field_catalog.h"

#include "turbid/contract_checks.h"
#include "turbid/workflow_words.h"

#include <stdexcept>

namespace orvik::turbid {

namespace {

// The seeds spell TURBIDDO, TURBIDWF, TURBIDSF and TURBIDSA.
constexpr std::uint64_t kDomainIdentitySeed = 0x545552424944444fULL;
// Each kind of hash starts from its own seed, so the same numbers folded as a domain and as a
// workflow do not begin from the same value.
constexpr std::uint64_t kWorkflowIdentitySeed = 0x5455524249445746ULL;
constexpr std::uint64_t kSnapshotSeed = 0x5455524249445346ULL;
constexpr std::uint64_t kSampleCoordinateSeed = 0x5455524249445341ULL;

// "sunlit" and "shaded" in the six high bytes.
constexpr std::uint64_t kSideIdentity[2] = {0x73756e6c69740001ULL, 0x7368616465640001ULL};

// The part of a descriptor that depends on the field alone, whatever the stage, side or sample
// count.
struct FieldRow {
    std::uint64_t identity;
    std::uint8_t unit_code;
    std::uint8_t normalization_code;
    StateFieldProducer producer;
};
// Indexed by the value of TurbidStateField, so the rows must stay in that order; a swapped pair
// would publish fields under each other's identity and units.
constexpr FieldRow kFieldRows[kTurbidStateFieldCount] = {
    {0x1ca7b8f52eabc4ebULL, 3, 5, StateFieldProducer::radiation},
    {0x1080b8388819b9b3ULL, 3, 5, StateFieldProducer::radiation},
    {0x388572584fb4f871ULL, 3, 5, StateFieldProducer::radiation},
    {0x8dbbe194effe3527ULL, 6, 5, StateFieldProducer::radiation},
    {0x771698004acb3e0fULL, 3, 5, StateFieldProducer::energy_balance},
    {0xbfe298f315a9b9a7ULL, 3, 5, StateFieldProducer::energy_balance},
    {0x4fa5cd54522edf2fULL, 2, 1, StateFieldProducer::energy_balance},
    {0xe567d8b9f57da345ULL, 7, 5, StateFieldProducer::physiology},
    {0xdd114a0e767414acULL, 8, 5, StateFieldProducer::physiology},
    {0xbca74c7fd98795f6ULL, 9, 1, StateFieldProducer::physiology},
    {0xec4fdac9e4d627efULL, 1, 2, StateFieldProducer::physiology},
    {0x5fc09bc58cd1de03ULL, 3, 5, StateFieldProducer::energy_balance},
    {0xa48d990654a8a8f2ULL, 3, 5, StateFieldProducer::energy_balance},
    {0xcf8d15b548014015ULL, 3, 5, StateFieldProducer::energy_balance},
    {0x45d77bc82fb84d72ULL, 6, 5, StateFieldProducer::radiation},
};

using Field = TurbidStateField;

// The fields a stage produced, in field order.
std::vector<Field> published_fields(TurbidWorkflowStage stage) {
    // Gives 5 fields for radiation, 10 for static physiology and 11 for energy balance, and each
    // becomes two descriptors. Any other stage gets the full set. The order matters beyond looks:
    // it sets the order of the publication rows, which the snapshot hash follows.
    switch (stage) {
        case TurbidWorkflowStage::radiation:
            return {Field::absorbed_sw_top, Field::absorbed_sw_bottom, Field::absorbed_sw_direct, Field::apar,
                    Field::apar_total};
        case TurbidWorkflowStage::static_physiology:
            return {Field::absorbed_sw_top,
                    Field::absorbed_sw_bottom,
                    Field::absorbed_sw_direct,
                    Field::apar,
                    Field::temperature,
                    Field::an,
                    Field::gs,
                    Field::ci,
                    Field::phi_f,
                    Field::apar_total};
        case TurbidWorkflowStage::energy_balance:
            return {Field::absorbed_sw_top, Field::absorbed_sw_bottom, Field::absorbed_sw_direct, Field::apar,
                    Field::absorbed_lw_top, Field::absorbed_lw_bottom, Field::temperature,        Field::sensible_heat,
                    Field::latent_heat,     Field::emitted_longwave,   Field::apar_total};
        default: {
            std::vector<Field> all;
            for (int f = 0; f < kTurbidStateFieldCount; ++f) all.push_back(static_cast<Field>(f));
            return all;
        }
    }
}

std::uint64_t fold_all(std::uint64_t h, std::initializer_list<std::uint64_t> values) {
    for (const std::uint64_t v : values) h = state_field_hash_fold(h, v);
    // Zero is moved to 1 so that a computed identity cannot be mistaken for an unset one.
    return h == 0 ? 1 : h;
}

}  // namespace

void StateFieldCatalog::publish_turbid_state(const TurbidStateCatalogEntry& entry) {
    if (entry.catalog_revision != 1) refuse("unsupported Turbid StateField catalog revision");
    const TurbidStateToken& t = entry.token;
    t.validate();
    if (entry.sample_count <= 0 || entry.sample_coordinate_hash == 0) {
        refuse("Turbid StateField sample identity is incomplete");
    }
    if (entry.native_backend == 0 || entry.native_identity[0] == 0 || entry.native_identity[1] == 0) {
        refuse("Turbid StateField native residency is incomplete");
    }
    // A state adds many rows, all with its id, so one hit is enough to refuse it. A state id can
    // therefore be published only once per catalogue.
    for (const TurbidStateFieldPublication& row : publications_) {
        if (row.state_id == t.state_id) refuse("duplicate Turbid state publication");
    }
    const auto stage = static_cast<TurbidWorkflowStage>(t.stage);
    const bool derived =
        stage == TurbidWorkflowStage::static_physiology || stage == TurbidWorkflowStage::energy_balance;
    std::uint64_t upstream_revision = 0;
    if (derived) {
        // The upstream state is taken to be the revision just before this one, so revision 2
        // depends on 1. Revision 1 would yield 0, the value that stands for no upstream, and
        // revision 0 would wrap round.
        if (t.state_revision < 2) refuse("derived Turbid state has no upstream state revision");
        upstream_revision = t.state_revision - 1;
    }
    StateFieldDependencies dependencies;
    // One bit per entry of the revisions list below, counted from bit 0. 0x1ff sets all nine;
    // 0x1df clears bit 5, the upstream revision, which a state that is not derived does not have.
    // Reordering the list means changing the masks too.
    dependencies.mask = derived ? 0x1ff : 0x1df;
    dependencies.revisions = {t.geometry_revision,     t.property_revision,  t.illumination_revision,
                              t.microclimate_revision, t.sampling_revision,  upstream_revision,
                              t.domain_revision,       t.transport_revision, t.workflow_revision};
    // Covers the domain, its geometry and its sampling only. A new illumination or microclimate
    // leaves this identity as it is and shows up in the dependency revisions instead.
    const std::uint64_t domain_identity =
        fold_all(kDomainIdentitySeed, {t.domain_id, t.domain_revision, t.geometry_revision, t.sampling_revision});
    const std::uint64_t workflow_identity =
        fold_all(kWorkflowIdentitySeed, {t.stage, t.workflow_revision, t.transport_revision, t.scientific_fingerprint});
    // Seeded with the state's own id and computed for every stage, but attached to the descriptors
    // of derived states only.
    const std::uint64_t upstream_identity = fold_all(t.state_id, {upstream_revision});

    // Every descriptor is built and validated before the first is
    // registered, so that a refused one leaves the catalogue as it was.
    std::vector<TurbidStateFieldPublication> rows;
    std::vector<StateFieldDescriptor> descriptors;
    for (const Field field : published_fields(stage)) {
        const FieldRow& row = kFieldRows[static_cast<int>(field)];
        StateFieldProducer producer = row.producer;
        // The table names energy balance as the producer of temperature; in a static physiology
        // state that stage has not run, so the field is credited to physiology.
        if (field == Field::temperature && stage == TurbidWorkflowStage::static_physiology) {
            producer = StateFieldProducer::physiology;
        }
        for (std::uint8_t side = 0; side < 2; ++side) {
            StateFieldDescriptor d = make_state_field_descriptor(
                static_cast<std::uint8_t>(producer), 1, t.state_revision, kStateFieldScalar,
                static_cast<std::int32_t>(StateFieldQuantity::turbid_state_field),
                static_cast<std::int32_t>(StateFieldDomain::turbid_sample), 0, entry.sample_count, 1, dependencies);
            d.quantity_code = kTurbidStateFieldQuantityCode;
            d.quantity_identity = row.identity;
            d.unit_code = row.unit_code;
            d.normalization_code = row.normalization_code;
            d.residency = kStateFieldNativeResidency;
            d.native_backend = entry.native_backend;
            d.native_identity = {entry.native_identity[0], entry.native_identity[1]};
            d.axes[0].identity = entry.sample_coordinate_hash;
            // The only descriptor value that differs between the two sides of a field; without it
            // the sunlit and shaded descriptors would be identical.
            d.axes[1].identity = kSideIdentity[side];
            d.convergence = {static_cast<std::uint8_t>(derived ? 4 : 1), 0, 0.0, 0.0};
            d.add_upstream(domain_identity, 1);
            d.add_upstream(workflow_identity, 2);
            if (derived) d.add_upstream(upstream_identity, 3);
            // Has to follow every assignment and upstream above, since the stored hash is what the
            // snapshot later reads; a value set after this line would not be reflected in it.
            d.refresh_content_hash();
            d.validate();
            // The code equals the plane number in the packed host state, where plane 0 is p_sun.
            // Temperature, field 6, gets 7 on the sunlit side and 22 on the shaded one. A change
            // to the plane order must be made in both places.
            const int offset = side == 0 ? 1 : 16;
            // The final 0 holds the place of the resource id, which is known only after
            // registration.
            rows.push_back({t.state_id, row.identity, side, static_cast<std::int32_t>(field) + offset, 0});
            descriptors.push_back(d);
        }
    }
    // Room is made before the first registration, so the vector does not have to grow, and
    // possibly fail, between registering a descriptor and recording its row.
    publications_.reserve(publications_.size() + rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Rows and descriptors were pushed in pairs, so index k refers to the same field and side
        // in both.
        rows[k].resource = registry_.register_native(descriptors[k]);
        publications_.push_back(rows[k]);
    }
}

// Depends on the order of publication as well as on the content. The resource number itself is not
// folded in, only the content hash it leads to. An empty catalogue returns the bare seed.
std::uint64_t StateFieldCatalog::snapshot_hash() const {
    const std::vector<StateFieldDescriptor>& descriptors = registry_.descriptors();
    std::uint64_t h = kSnapshotSeed;
    for (const TurbidStateFieldPublication& row : publications_) {
        h = state_field_hash_fold(h, row.state_id);
        h = state_field_hash_fold(h, row.field_identity);
        h = state_field_hash_fold(h, row.side);
        // The sign is tested first because a negative id cast to an unsigned size would turn into
        // a huge number.
        if (row.resource < 0 || static_cast<std::size_t>(row.resource) >= descriptors.size()) {
            throw std::out_of_range("StateField resource id is invalid");
        }
        // Widening through a signed 64-bit value fixes how a negative code would be folded: -1
        // becomes all ones.
        h = state_field_hash_fold(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(row.code)));
        h = state_field_hash_fold(h, descriptors[row.resource].content_hash_value);
    }
    return h == 0 ? 1 : h;
}

// Gives a sample set one non-zero identity, as the publication's check on the coordinate hash
// demands. The count is folded ahead of the ids, and the ids in the order given, so the same ids
// in another order count as a different coordinate set.
std::uint64_t turbid_sample_coordinate_hash(const std::uint64_t* ids, std::uint64_t count) {
    if (ids == nullptr || count == 0) refuse("Turbid sample coordinate set is empty");
    // Id 0 is a valid sample id: an owner whose tag is 0 gives its first
    // candidate that id.
    std::uint64_t h = state_field_hash_fold(kSampleCoordinateSeed, count);
    for (std::uint64_t i = 0; i < count; ++i) h = state_field_hash_fold(h, ids[i]);
    return h == 0 ? 1 : h;
}

}  // namespace orvik::turbid
