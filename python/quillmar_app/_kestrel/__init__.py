"""The Kestrel messaging core: the extension module is _kestrel_lib."""

# The one place the version is written; the package metadata reads it here.
__version__ = "0.1.0"
