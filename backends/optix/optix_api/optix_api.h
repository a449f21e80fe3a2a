// The OptiX 9.1 host interface this module uses: result codes, handles,
// option records, build inputs, shader binding tables and the function table
// of ABI 118. Written for this project from the published API names; with
// ORVIK_OPTIX_SDK (CMake option ORVIK_OPTIX_SDK_DIR) the SDK's own headers
// are used instead, so both must agree on every name used here.
#pragma once

#if defined(ORVIK_OPTIX_SDK)
#include <optix_function_table.h>
#include <optix_types.h>
#else

#include <cstddef>
#include <cstdint>

// Declares the slice of the OptiX host interface that a host program needs to go from a device
// context to a launch. Control runs through OptixFunctionTable: a query by ABI number and table
// size fills it, and its entries then create a context, compile modules through tasks, group
// programs, link a pipeline, build acceleration structures, pack record headers and launch. The
// option structs and enums are the arguments of those calls and cross a binary boundary, so their
// values, field order and sizes are part of the contract. The assertions at the end check two of
// the sizes.
#define OPTIX_ABI_VERSION 118
// Program data starts this many bytes into a record, after the header that
// optixSbtRecordPackHeader writes.
#define OPTIX_SBT_RECORD_HEADER_SIZE ((size_t)32)
// A record stride must be a multiple of this. A record with 20 bytes of data takes 32 + 20 = 52
// bytes, so its stride rounds up to 64.
#define OPTIX_SBT_RECORD_ALIGNMENT 16ull

// An integer rather than a pointer, so host code has to reinterpret_cast it before handing it to
// the CUDA runtime, as read_snapshot does. The value 0 serves as the null address.
typedef unsigned long long CUdeviceptr;
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;

// The handles below point to types that are never defined here. They can be passed around and
// compared with null but not dereferenced, and the distinct tag types stop one kind from being
// passed for another.
typedef struct OptixDeviceContext_t* OptixDeviceContext;
typedef struct OptixModule_t* OptixModule;
typedef struct OptixProgramGroup_t* OptixProgramGroup;
typedef struct OptixPipeline_t* OptixPipeline;
typedef struct OptixTask_t* OptixTask;
// Unlike the handles above this is a plain 64-bit integer, because it is also stored inside
// OptixInstance records and handed to optixTrace on the device.
typedef unsigned long long OptixTraversableHandle;

// Success is 0, so any nonzero result is a failure. The numbers come from the library at run time
// and must not be renumbered, even where they leave gaps.
typedef enum OptixResult {
    OPTIX_SUCCESS = 0,
    OPTIX_ERROR_INVALID_VALUE = 7001,
    OPTIX_ERROR_HOST_OUT_OF_MEMORY = 7002,
    OPTIX_ERROR_INVALID_OPERATION = 7003,
    OPTIX_ERROR_FILE_IO_ERROR = 7004,
    OPTIX_ERROR_INVALID_FILE_FORMAT = 7005,
    OPTIX_ERROR_DISK_CACHE_INVALID_PATH = 7010,
    OPTIX_ERROR_DISK_CACHE_PERMISSION_ERROR = 7011,
    OPTIX_ERROR_DISK_CACHE_DATABASE_ERROR = 7012,
    OPTIX_ERROR_DISK_CACHE_INVALID_DATA = 7013,
    OPTIX_ERROR_LAUNCH_FAILURE = 7050,
    OPTIX_ERROR_INVALID_DEVICE_CONTEXT = 7051,
    OPTIX_ERROR_CUDA_NOT_INITIALIZED = 7052,
    OPTIX_ERROR_VALIDATION_FAILURE = 7053,
    OPTIX_ERROR_INVALID_INPUT = 7200,
    OPTIX_ERROR_INVALID_LAUNCH_PARAMETER = 7201,
    OPTIX_ERROR_INVALID_PAYLOAD_ACCESS = 7202,
    OPTIX_ERROR_INVALID_ATTRIBUTE_ACCESS = 7203,
    OPTIX_ERROR_INVALID_FUNCTION_USE = 7204,
    OPTIX_ERROR_INVALID_FUNCTION_ARGUMENTS = 7205,
    OPTIX_ERROR_PIPELINE_OUT_OF_CONSTANT_MEMORY = 7250,
    OPTIX_ERROR_PIPELINE_LINK_ERROR = 7251,
    OPTIX_ERROR_ILLEGAL_DURING_TASK_EXECUTE = 7270,
    OPTIX_ERROR_INTERNAL_COMPILER_ERROR = 7299,
    OPTIX_ERROR_NOT_COMPATIBLE = 7400,
    OPTIX_ERROR_NOT_SUPPORTED = 7800,
    OPTIX_ERROR_UNSUPPORTED_ABI_VERSION = 7801,
    OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH = 7802,
    OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS = 7803,
    OPTIX_ERROR_LIBRARY_NOT_FOUND = 7804,
    OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND = 7805,
    OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE = 7806,
    OPTIX_ERROR_DEVICE_OUT_OF_MEMORY = 7807,
    OPTIX_ERROR_INVALID_POINTER = 7808,
    OPTIX_ERROR_CUDA_ERROR = 7900,
    OPTIX_ERROR_INTERNAL_ERROR = 7990,
    OPTIX_ERROR_UNKNOWN = 7999,
} OptixResult;

// The cbdata argument is the logCallbackData pointer given at context creation, so whatever it
// points to must live as long as the context can still log. OptiX leaves thread safety to the
// callback.
typedef void (*OptixLogCallback)(unsigned int level, const char* tag, const char* message, void* cbdata);

typedef enum OptixDeviceContextValidationMode {
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF = 0,
    // This value does not fit in an int, so the enum gets an unsigned underlying type. It still
    // takes 4 bytes, which keeps OptixDeviceContextOptions at 8 + 8 + 4 + 4 = 24 bytes.
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_ALL = 0xFFFFFFFF,
} OptixDeviceContextValidationMode;

typedef struct OptixDeviceContextOptions {
    OptixLogCallback logCallbackFunction;
    void* logCallbackData;
    // Messages with a level above this one are dropped, and 0 silences the callback.
    int logCallbackLevel;
    OptixDeviceContextValidationMode validationMode;
} OptixDeviceContextOptions;

// Modules.
typedef enum OptixCompileOptimizationLevel {
    // Zero is the default, so a zero-initialised OptixModuleCompileOptions asks for the default
    // optimization.
    OPTIX_COMPILE_OPTIMIZATION_DEFAULT = 0,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_0 = 0x2340,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_3 = 0x2343,
} OptixCompileOptimizationLevel;

typedef enum OptixCompileDebugLevel {
    OPTIX_COMPILE_DEBUG_LEVEL_DEFAULT = 0,
    OPTIX_COMPILE_DEBUG_LEVEL_NONE = 0x2350,
    OPTIX_COMPILE_DEBUG_LEVEL_MINIMAL = 0x2351,
    OPTIX_COMPILE_DEBUG_LEVEL_FULL = 0x2353,
} OptixCompileDebugLevel;

// A module compiled through tasks is ready for program groups only once it reaches COMPLETED.
// IMPENDING_FAILURE means that a task has already failed while others are still outstanding, so it
// is not yet the final state.
typedef enum OptixModuleCompileState {
    OPTIX_MODULE_COMPILE_STATE_NOT_STARTED = 0x2360,
    OPTIX_MODULE_COMPILE_STATE_STARTED = 0x2361,
    OPTIX_MODULE_COMPILE_STATE_IMPENDING_FAILURE = 0x2362,
    OPTIX_MODULE_COMPILE_STATE_FAILED = 0x2363,
    OPTIX_MODULE_COMPILE_STATE_COMPLETED = 0x2364,
} OptixModuleCompileState;

// Fixes a byte range of the launch parameters to a constant at compile time, so that the compiler
// can fold it. Each launch must then supply the same bytes in that range: code specialised for a
// value of 3 does not follow a launch that passes 4.
typedef struct OptixModuleCompileBoundValueEntry {
    size_t pipelineParamOffsetInBytes;
    size_t sizeInBytes;
    const void* boundValuePtr;
    const char* annotation;
} OptixModuleCompileBoundValueEntry;

typedef struct OptixPayloadType {
    unsigned int numPayloadValues;
    const unsigned int* payloadSemantics;
} OptixPayloadType;

typedef struct OptixModuleCompileOptions {
    // Zero leaves the register count without an explicit limit.
    int maxRegisterCount;
    OptixCompileOptimizationLevel optLevel;
    OptixCompileDebugLevel debugLevel;
    const OptixModuleCompileBoundValueEntry* boundValues;
    unsigned int numBoundValues;
    // With 0 payload types the payload size comes from numPayloadValues in the pipeline options
    // instead.
    unsigned int numPayloadTypes;
    const OptixPayloadType* payloadTypes;
} OptixModuleCompileOptions;

typedef enum OptixTraversableGraphFlags {
    // This is the absence of a restriction, not a bit, so combining it with another flag leaves
    // only that flag's restriction in force.
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY = 0,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS = 1u << 0,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING = 1u << 1,
} OptixTraversableGraphFlags;

// The same options must be given to each module of a pipeline and to optixPipelineCreate, since
// modules compiled with differing options cannot be linked together.
typedef struct OptixPipelineCompileOptions {
    int usesMotionBlur;
    unsigned int traversableGraphFlags;
    // The trace call in device_calls.h carries two payload words, p0 and p1, so a pipeline running
    // those programs needs at least 2 here.
    int numPayloadValues;
    // A triangle hit delivers its barycentrics u and v as two attribute words, so 2 is the least
    // that serves them.
    int numAttributeValues;
    unsigned int exceptionFlags;
    // Must match the name of the launch parameter variable declared in the device code, or the
    // programs will not see the parameters.
    const char* pipelineLaunchParamsVariableName;
    unsigned int usesPrimitiveTypeFlags;
    int allowOpacityMicromaps;
    int allowClusteredGeometry;
} OptixPipelineCompileOptions;

typedef struct OptixPipelineLinkOptions {
    // Counts nested traces: 1 allows ray generation to trace but not the programs that this trace
    // invokes, and 2 allows one further level.
    unsigned int maxTraceDepth;
} OptixPipelineLinkOptions;

// Program groups.
typedef enum OptixProgramGroupKind {
    OPTIX_PROGRAM_GROUP_KIND_RAYGEN = 0x2421,
    OPTIX_PROGRAM_GROUP_KIND_MISS = 0x2422,
    OPTIX_PROGRAM_GROUP_KIND_EXCEPTION = 0x2423,
    OPTIX_PROGRAM_GROUP_KIND_HITGROUP = 0x2424,
    OPTIX_PROGRAM_GROUP_KIND_CALLABLES = 0x2425,
} OptixProgramGroupKind;

typedef struct OptixProgramGroupSingleModule {
    OptixModule module;
    const char* entryFunctionName;
} OptixProgramGroupSingleModule;

// A stage is left out by giving it a null module together with a null name. Built-in triangles
// need no intersection program, so their IS pair stays null.
typedef struct OptixProgramGroupHitgroup {
    OptixModule moduleCH;
    const char* entryFunctionNameCH;
    OptixModule moduleAH;
    const char* entryFunctionNameAH;
    OptixModule moduleIS;
    const char* entryFunctionNameIS;
} OptixProgramGroupHitgroup;

typedef struct OptixProgramGroupCallables {
    OptixModule moduleDC;
    const char* entryFunctionNameDC;
    OptixModule moduleCC;
    const char* entryFunctionNameCC;
} OptixProgramGroupCallables;

// The kind field says which union member is read. Ray generation, miss and exception share one
// struct layout, while hit groups and callables have their own, so filling a member that does not
// match kind hands the library misread pointers.
typedef struct OptixProgramGroupDesc {
    OptixProgramGroupKind kind;
    unsigned int flags;
    union {
        OptixProgramGroupSingleModule raygen;
        OptixProgramGroupSingleModule miss;
        OptixProgramGroupSingleModule exception;
        OptixProgramGroupCallables callables;
        OptixProgramGroupHitgroup hitgroup;
    };
} OptixProgramGroupDesc;

typedef struct OptixProgramGroupOptions {
    const OptixPayloadType* payloadType;
} OptixProgramGroupOptions;

typedef struct OptixStackSizes {
    unsigned int cssRG, cssMS, cssCH, cssAH, cssIS, cssCC, dssDC;
} OptixStackSizes;

// Acceleration structures.
typedef enum OptixBuildInputType {
    OPTIX_BUILD_INPUT_TYPE_TRIANGLES = 0x2141,
    OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES = 0x2142,
    OPTIX_BUILD_INPUT_TYPE_INSTANCES = 0x2143,
    OPTIX_BUILD_INPUT_TYPE_INSTANCE_POINTERS = 0x2144,
} OptixBuildInputType;

typedef enum OptixVertexFormat {
    OPTIX_VERTEX_FORMAT_NONE = 0,
    OPTIX_VERTEX_FORMAT_FLOAT3 = 0x2121,
} OptixVertexFormat;

typedef enum OptixIndicesFormat {
    OPTIX_INDICES_FORMAT_NONE = 0,
    OPTIX_INDICES_FORMAT_UNSIGNED_INT3 = 0x2103,
} OptixIndicesFormat;

typedef enum OptixTransformFormat {
    OPTIX_TRANSFORM_FORMAT_NONE = 0,
    OPTIX_TRANSFORM_FORMAT_MATRIX_FLOAT12 = 0x21E1,
} OptixTransformFormat;

typedef enum OptixGeometryFlags {
    OPTIX_GEOMETRY_FLAG_NONE = 0,
    OPTIX_GEOMETRY_FLAG_DISABLE_ANYHIT = 1u << 0,
    OPTIX_GEOMETRY_FLAG_REQUIRE_SINGLE_ANYHIT_CALL = 1u << 1,
} OptixGeometryFlags;

typedef struct OptixBuildInputTriangleArray {
    // A host array of device addresses, one per motion key. Without motion it has a single
    // element, so callers pass the address of a CUdeviceptr variable, which must outlive the call.
    const CUdeviceptr* vertexBuffers;
    unsigned int numVertices;
    OptixVertexFormat vertexFormat;
    // Zero means tightly packed, which for FLOAT3 is 12 bytes per vertex.
    unsigned int vertexStrideInBytes;
    CUdeviceptr indexBuffer;
    unsigned int numIndexTriplets;
    OptixIndicesFormat indexFormat;
    unsigned int indexStrideInBytes;
    // A device address of a 3x4 matrix applied to the vertices during the build. It takes effect
    // only together with a matching transformFormat.
    CUdeviceptr preTransform;
    // One entry per SBT record of this input, so the host array needs numSbtRecords elements.
    const unsigned int* flags;
    unsigned int numSbtRecords;
    CUdeviceptr sbtIndexOffsetBuffer;
    unsigned int sbtIndexOffsetSizeInBytes;
    unsigned int sbtIndexOffsetStrideInBytes;
    // Added to the index that programs read through optixGetPrimitiveIndex: with an offset of 100,
    // the input's fourth triangle reports 103.
    unsigned int primitiveIndexOffset;
    OptixTransformFormat transformFormat;
} OptixBuildInputTriangleArray;

typedef struct OptixBuildInputInstanceArray {
    CUdeviceptr instances;
    unsigned int numInstances;
    // Zero means tightly packed, that is, 80 bytes per OptixInstance.
    unsigned int instanceStride;
} OptixBuildInputInstanceArray;

typedef struct OptixBuildInput {
    OptixBuildInputType type;
    union {
        OptixBuildInputTriangleArray triangleArray;
        OptixBuildInputInstanceArray instanceArray;
        // Keeps the union at 1024 bytes whichever member is used. With the 4-byte type and 4 bytes
        // of alignment padding one input takes 1032 bytes, which is the step the library uses
        // through an array of inputs.
        char pad[1024];
    };
} OptixBuildInput;

typedef enum OptixInstanceFlags {
    OPTIX_INSTANCE_FLAG_NONE = 0,
    OPTIX_INSTANCE_FLAG_DISABLE_TRIANGLE_FACE_CULLING = 1u << 0,
    OPTIX_INSTANCE_FLAG_DISABLE_ANYHIT = 1u << 3,
} OptixInstanceFlags;

typedef struct OptixInstance {
    // Object-to-world, row-major 3x4, so the translation sits in elements 3, 7 and 11 and not in
    // the last three.
    float transform[12];
    unsigned int instanceId;
    // Shifts the hit record choice for all geometry under this instance. The sum it enters is
    // worked out at hitgroupRecordBase.
    unsigned int sbtOffset;
    // ANDed with the visibility mask of the ray, and the instance is skipped when the result is 0.
    // A mask of 0 therefore hides it from every ray.
    unsigned int visibilityMask;
    unsigned int flags;
    OptixTraversableHandle traversableHandle;
    // Brings the record to 80 bytes, a multiple of 16, so that tightly packed instances all stay
    // 16-byte aligned.
    unsigned int pad[2];
} OptixInstance;

typedef enum OptixBuildFlags {
    OPTIX_BUILD_FLAG_NONE = 0,
    // Must already be set on the first build if that structure is to be refitted later with
    // OPTIX_BUILD_OPERATION_UPDATE.
    OPTIX_BUILD_FLAG_ALLOW_UPDATE = 1u << 0,
    OPTIX_BUILD_FLAG_ALLOW_COMPACTION = 1u << 1,
    OPTIX_BUILD_FLAG_PREFER_FAST_TRACE = 1u << 2,
    OPTIX_BUILD_FLAG_PREFER_FAST_BUILD = 1u << 3,
} OptixBuildFlags;

typedef enum OptixBuildOperation {
    OPTIX_BUILD_OPERATION_BUILD = 0x2161,
    OPTIX_BUILD_OPERATION_UPDATE = 0x2162,
} OptixBuildOperation;

typedef struct OptixMotionOptions {
    // Values of 0 and 1 both mean no motion, so a zero-initialised struct describes static
    // geometry.
    unsigned short numKeys;
    unsigned short flags;
    float timeBegin;
    float timeEnd;
} OptixMotionOptions;

typedef struct OptixAccelBuildOptions {
    unsigned int buildFlags;
    OptixBuildOperation operation;
    OptixMotionOptions motionOptions;
} OptixAccelBuildOptions;

// Filled by optixAccelComputeMemoryUsage for one set of options and inputs, and valid only for a
// build with the same ones. An update uses tempUpdateSizeInBytes for its scratch buffer instead of
// tempSizeInBytes.
typedef struct OptixAccelBufferSizes {
    size_t outputSizeInBytes;
    size_t tempSizeInBytes;
    size_t tempUpdateSizeInBytes;
} OptixAccelBufferSizes;

typedef struct OptixAccelEmitDesc {
    CUdeviceptr result;
    unsigned int type;
} OptixAccelEmitDesc;

// Launches.
typedef struct OptixShaderBindingTable {
    CUdeviceptr raygenRecord;
    CUdeviceptr exceptionRecord;
    CUdeviceptr missRecordBase;
    unsigned int missRecordStrideInBytes;
    unsigned int missRecordCount;
    // The record index is the instance's sbtOffset plus the ray's offset plus the ray's stride
    // times the SBT index of the geometry. With 4, 1, 2 and 1 that gives 4 + 1 + 2 * 1 = 7, and at
    // a record stride of 64 bytes the record starts 448 bytes after this base.
    CUdeviceptr hitgroupRecordBase;
    unsigned int hitgroupRecordStrideInBytes;
    unsigned int hitgroupRecordCount;
    CUdeviceptr callablesRecordBase;
    unsigned int callablesRecordStrideInBytes;
    unsigned int callablesRecordCount;
} OptixShaderBindingTable;

// Bits to be ORed together, though DISABLE_ANYHIT and ENFORCE_ANYHIT exclude each other. A pure
// occlusion ray can combine TERMINATE_ON_FIRST_HIT and DISABLE_CLOSESTHIT, 4 | 8 = 12, and learn
// the answer from its miss program.
typedef enum OptixRayFlags {
    OPTIX_RAY_FLAG_NONE = 0u,
    OPTIX_RAY_FLAG_DISABLE_ANYHIT = 1u << 0,
    OPTIX_RAY_FLAG_ENFORCE_ANYHIT = 1u << 1,
    OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT = 1u << 2,
    OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT = 1u << 3,
} OptixRayFlags;

// A placeholder type as wide as any other function pointer, so a slot declared with it holds the
// position of the entries after it.
typedef void (*OptixUnusedEntry)(void);

// The entry points of ABI 118 in table order: 60 slots of 8 bytes. Slots the
// module never calls keep their place under a neutral name.
typedef struct OptixFunctionTable {
    const char* (*optixGetErrorName)(OptixResult result);
    const char* (*optixGetErrorString)(OptixResult result);

    // A fromContext of 0 takes the CUDA context current on the calling thread.
    OptixResult (*optixDeviceContextCreate)(CUcontext fromContext, const OptixDeviceContextOptions* options,
                                            OptixDeviceContext* context);
    OptixResult (*optixDeviceContextDestroy)(OptixDeviceContext context);
    OptixUnusedEntry optixDeviceContextGetProperty;
    OptixUnusedEntry optixDeviceContextSetLogCallback;
    OptixResult (*optixDeviceContextSetCacheEnabled)(OptixDeviceContext context, int enabled);
    OptixResult (*optixDeviceContextSetCacheLocation)(OptixDeviceContext context, const char* location);
    OptixResult (*optixDeviceContextSetCacheDatabaseSizes)(OptixDeviceContext context, size_t lowWaterMark,
                                                           size_t highWaterMark);
    OptixResult (*optixDeviceContextGetCacheEnabled)(OptixDeviceContext context, int* enabled);
    OptixResult (*optixDeviceContextGetCacheLocation)(OptixDeviceContext context, char* location, size_t locationSize);
    OptixResult (*optixDeviceContextGetCacheDatabaseSizes)(OptixDeviceContext context, size_t* lowWaterMark,
                                                           size_t* highWaterMark);

    OptixUnusedEntry optixModuleCreate;
    // Returns a module that is not yet compiled, along with its first task. The module is usable
    // once that task and all tasks it spawns have run through optixTaskExecute. On entry
    // logStringSize holds the capacity of logString, and on return the length the full log needs,
    // so a larger value means the text was cut.
    OptixResult (*optixModuleCreateWithTasks)(OptixDeviceContext context,
                                              const OptixModuleCompileOptions* moduleCompileOptions,
                                              const OptixPipelineCompileOptions* pipelineCompileOptions,
                                              const char* input, size_t inputSize, char* logString,
                                              size_t* logStringSize, OptixModule* module, OptixTask* firstTask);
    OptixResult (*optixModuleGetCompilationState)(OptixModule module, OptixModuleCompileState* state);
    OptixResult (*optixModuleDestroy)(OptixModule module);
    OptixUnusedEntry optixBuiltinISModuleGet;

    // Runs one task and may hand back up to maxNumAdditionalTasks new ones, which the caller must
    // execute as well. Tasks can run on different threads.
    OptixResult (*optixTaskExecute)(OptixTask task, OptixTask* additionalTasks, unsigned int maxNumAdditionalTasks,
                                    unsigned int* numAdditionalTasksCreated);

    OptixResult (*optixProgramGroupCreate)(OptixDeviceContext context, const OptixProgramGroupDesc* programDescriptions,
                                           unsigned int numProgramGroups, const OptixProgramGroupOptions* options,
                                           char* logString, size_t* logStringSize, OptixProgramGroup* programGroups);
    OptixResult (*optixProgramGroupDestroy)(OptixProgramGroup programGroup);
    OptixUnusedEntry optixProgramGroupGetStackSize;

    OptixResult (*optixPipelineCreate)(OptixDeviceContext context,
                                       const OptixPipelineCompileOptions* pipelineCompileOptions,
                                       const OptixPipelineLinkOptions* pipelineLinkOptions,
                                       const OptixProgramGroup* programGroups, unsigned int numProgramGroups,
                                       char* logString, size_t* logStringSize, OptixPipeline* pipeline);
    OptixResult (*optixPipelineDestroy)(OptixPipeline pipeline);
    OptixResult (*optixPipelineSetStackSize)(OptixPipeline pipeline, unsigned int directCallableStackSizeFromTraversal,
                                             unsigned int directCallableStackSizeFromState,
                                             unsigned int continuationStackSize, unsigned int maxTraversableGraphDepth);

    OptixResult (*optixAccelComputeMemoryUsage)(OptixDeviceContext context, const OptixAccelBuildOptions* accelOptions,
                                                const OptixBuildInput* buildInputs, unsigned int numBuildInputs,
                                                OptixAccelBufferSizes* bufferSizes);
    // Only enqueues the build on the stream, so the input, scratch and output buffers must stay
    // allocated until the stream has passed it. Both the scratch and the output address must be
    // 128-byte aligned.
    OptixResult (*optixAccelBuild)(OptixDeviceContext context, CUstream stream,
                                   const OptixAccelBuildOptions* accelOptions, const OptixBuildInput* buildInputs,
                                   unsigned int numBuildInputs, CUdeviceptr tempBuffer, size_t tempBufferSizeInBytes,
                                   CUdeviceptr outputBuffer, size_t outputBufferSizeInBytes,
                                   OptixTraversableHandle* outputHandle, const OptixAccelEmitDesc* emittedProperties,
                                   unsigned int numEmittedProperties);
    OptixUnusedEntry optixAccelGetRelocationInfo;
    OptixUnusedEntry optixCheckRelocationCompatibility;
    OptixUnusedEntry optixAccelRelocate;
    OptixUnusedEntry optixAccelCompact;
    OptixUnusedEntry optixAccelEmitProperty;
    OptixUnusedEntry optixConvertPointerToTraversableHandle;
    OptixUnusedEntry optixOpacityMicromapArrayComputeMemoryUsage;
    OptixUnusedEntry optixOpacityMicromapArrayBuild;
    OptixUnusedEntry optixOpacityMicromapArrayGetRelocationInfo;
    OptixUnusedEntry optixOpacityMicromapArrayRelocate;
    OptixUnusedEntry optixDisplacementMicromapArrayComputeMemoryUsage;
    OptixUnusedEntry optixDisplacementMicromapArrayBuild;
    OptixUnusedEntry optixClusterAccelComputeMemoryUsage;
    OptixUnusedEntry optixClusterAccelBuild;

    // Writes the 32-byte header to host memory. The caller fills in the data behind it and copies
    // the whole record to the device.
    OptixResult (*optixSbtRecordPackHeader)(OptixProgramGroup programGroup, void* sbtRecordHeaderHostPointer);
    // Asynchronous on the stream: the parameters, the records and the structures they refer to
    // must stay valid until the launch has finished. The programs run width * height * depth
    // times.
    OptixResult (*optixLaunch)(OptixPipeline pipeline, CUstream stream, CUdeviceptr pipelineParams,
                               size_t pipelineParamsSize, const OptixShaderBindingTable* sbt, unsigned int width,
                               unsigned int height, unsigned int depth);

    // Fills the table up to its fixed size: the 42 slots above plus these 18 make 60. Giving one
    // of them a name means lowering this count by one.
    OptixUnusedEntry reserved[18];
} OptixFunctionTable;

// Passed as sizeOfTable in the table query, where a size that does not fit the requested ABI is
// refused with OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH.
#define OPTIX_FUNCTION_TABLE_SIZE sizeof(OptixFunctionTable)

#endif  // ORVIK_OPTIX_SDK

// Stands outside the conditional block, so it checks the SDK's table as well as the one above. The
// figure is 60 pointers of 8 bytes and thus assumes a 64-bit build.
static_assert(sizeof(OptixFunctionTable) == 480, "the function table of ABI 118 is 480 bytes");
// 48 bytes of transform, four 4-byte words, an 8-byte handle and 8 bytes of padding.
static_assert(sizeof(OptixInstance) == 80, "instance records are 80 bytes");

// The table query every OptiX library exports as "optixQueryFunctionTable".
typedef OptixResult (*OptixQueryFunctionTableFn)(int abiId, unsigned int numOptions, const int* optionKeys,
                                                 const void** optionValues, void* functionTable, size_t sizeOfTable);
