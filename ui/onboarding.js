// Web-storage markers, the recommendation and the page-wide size format.

// Decimal units, as disk and download sizes are sold; halves round upwards.
function transferSize(bytes) {
  if (bytes >= 1e9) return `${(Math.round(bytes / 1e7) / 100).toFixed(2)} GB`;
  if (bytes >= 1e6) {
    const megabytes = Math.round(bytes / 1e5) / 10;
    return `${megabytes.toLocaleString("en-US", { maximumFractionDigits: 1 })} MB`;
  }
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${Math.ceil(bytes)} B`;
}
