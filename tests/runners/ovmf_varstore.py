"""The variable store of OVMF's variables file (OVMF_VARS*.fd), for uefi-run, which
sets up the firmware's keys and shim's variables before a boot: a firmware volume
whose header names the non-volatile data's file system, holding an authenticated
variable store, a run of variables each 4-byte aligned. Read and written whole: the
live variables, each record's fields as they stand, laid out again from the store's
start and the rest left erased (0xFF), as the firmware leaves free space. What lies
after the store in the file (the fault-tolerant write's working block and spare) is
left as it is: in a file that the firmware has not yet written, it holds nothing
pending."""
import struct
import uuid

# EFI_FIRMWARE_VOLUME_HEADER: ZeroVector, FileSystemGuid, FvLength, Signature,
# Attributes, HeaderLength, Checksum, ExtHeaderOffset, Reserved, Revision (its block
# map follows, within HeaderLength).
VOLUME_HEADER = struct.Struct("<16s16sQ4sIHHHBB")
VOLUME_SIGNATURE = b"_FVH"
NV_DATA_FILE_SYSTEM = uuid.UUID("fff12b8d-7696-4c8b-a985-2747075b4f50")
# VARIABLE_STORE_HEADER: Signature (the authenticated store's GUID), Size, Format,
# State, Reserved, Reserved1.
STORE_HEADER = struct.Struct("<16sIBBHI")
AUTHENTICATED_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
STORE_FORMATTED, STORE_HEALTHY = 0x5A, 0xFE
# AUTHENTICATED_VARIABLE_HEADER: StartId, State, Reserved, Attributes, MonotonicCount,
# TimeStamp (an EFI_TIME), PubKeyIndex, NameSize, DataSize, VendorGuid; then the name
# in UTF-16 with its terminating NUL, then the data.
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
START_ID = 0x55AA
VAR_ADDED = 0x3F  # the State of a live variable; others are cleared bits of it
VAR_IN_DELETED_TRANSITION = 0xFE  # its bit cleared (State 0x3E): still live, being replaced
ALIGNMENT = 4
ERASED = 0xFF

# Attributes.
NON_VOLATILE, BOOTSERVICE_ACCESS, RUNTIME_ACCESS = 0x1, 0x2, 0x4
TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20

# The vendors of the variables that the runners set, and the signature lists' types.
GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")          # PK, KEK
IMAGE_SECURITY_DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")  # db, dbx
SHIM_LOCK = uuid.UUID("605dab50-e046-4300-abb6-3dd810dd8b23")                # MokList, SbatLevel
CERT_X509 = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
# EFI_SIGNATURE_LIST: SignatureType, SignatureListSize, SignatureHeaderSize,
# SignatureSize; each EFI_SIGNATURE_DATA: SignatureOwner, then the signature.
SIGNATURE_LIST = struct.Struct("<16sIII")


class Variable:
    """One variable's record: its fields by their names in the header."""

    def __init__(self, name, vendor, attributes, data, monotonic_count=0, timestamp=bytes(16), pub_key_index=0):
        self.name, self.vendor, self.attributes, self.data = name, vendor, attributes, data
        self.monotonic_count, self.timestamp, self.pub_key_index = monotonic_count, timestamp, pub_key_index

    def key(self):
        return self.name, self.vendor

    def record(self):
        name = (self.name + "\0").encode("utf-16-le")
        header = VARIABLE_HEADER.pack(START_ID, VAR_ADDED, 0, self.attributes, self.monotonic_count, self.timestamp,
                                      self.pub_key_index, len(name), len(self.data), self.vendor.bytes_le)
        record = header + name + self.data
        return record + bytes([ERASED]) * (-len(record) % ALIGNMENT)


class VariableStore:
    """The variables of an OVMF variables file, read by `VariableStore(path)`, changed
    in memory and written back by `save`."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as file:
            self.image = bytearray(file.read())
        (_, file_system, volume_length, signature, _, header_length, *_) = VOLUME_HEADER.unpack_from(self.image, 0)
        if signature != VOLUME_SIGNATURE or uuid.UUID(bytes_le=file_system) != NV_DATA_FILE_SYSTEM \
                or volume_length != len(self.image):
            raise ValueError(f"{path}: not a firmware volume of non-volatile data")
        self.store_at = header_length
        guid, self.store_size, store_format, store_state, _, _ = STORE_HEADER.unpack_from(self.image, self.store_at)
        if uuid.UUID(bytes_le=guid) != AUTHENTICATED_STORE or (store_format, store_state) != (STORE_FORMATTED,
                                                                                              STORE_HEALTHY):
            raise ValueError(f"{path}: not a healthy authenticated variable store")
        self.variables = list(self.live_variables())

    def live_variables(self):
        at, end = self.store_at + STORE_HEADER.size, self.store_at + self.store_size
        while at + VARIABLE_HEADER.size <= end:
            (start_id, state, _, attributes, monotonic_count, timestamp, pub_key_index, name_size, data_size,
             vendor) = VARIABLE_HEADER.unpack_from(self.image, at)
            if start_id != START_ID:
                break  # the free space
            name_at = at + VARIABLE_HEADER.size
            data_at = name_at + name_size
            if state in (VAR_ADDED, VAR_ADDED & VAR_IN_DELETED_TRANSITION):
                name = bytes(self.image[name_at:data_at]).decode("utf-16-le").rstrip("\0")
                yield Variable(name, uuid.UUID(bytes_le=vendor), attributes,
                               bytes(self.image[data_at:data_at + data_size]), monotonic_count, timestamp,
                               pub_key_index)
            at = data_at + data_size
            at += -at % ALIGNMENT

    def get(self, name, vendor):
        return next((variable for variable in self.variables if variable.key() == (name, vendor)), None)

    def put(self, variable):
        """Sets `variable`, in the place of one of its name and vendor if there is one."""
        self.variables = [held for held in self.variables if held.key() != variable.key()] + [variable]

    def save(self):
        records = b"".join(variable.record() for variable in self.variables)
        room = self.store_size - STORE_HEADER.size
        if len(records) > room:
            raise ValueError(f"{self.path}: {len(records)} bytes of variables, room for {room}")
        at = self.store_at + STORE_HEADER.size
        self.image[at:at + room] = records + bytes([ERASED]) * (room - len(records))
        with open(self.path, "wb") as file:
            file.write(self.image)


def x509_signature_list(certificate, owner):
    """An EFI_SIGNATURE_LIST of one X.509 certificate (DER), owned by `owner`."""
    signature = owner.bytes_le + certificate
    return SIGNATURE_LIST.pack(CERT_X509.bytes_le, SIGNATURE_LIST.size + len(signature), 0,
                               len(signature)) + signature
