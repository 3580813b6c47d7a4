#include "krelo-service/backend/setup_run_records.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::service::SetupRunRefreshResponse> {
    using R = krelo::service::SetupRunRefreshResponse;
    static constexpr std::string_view name = "SetupRunRefreshResponse";
    static constexpr auto fields = std::tuple{
        field("setup_run_id", &R::setup_run_id, Write::NullWhenAbsent, Read::Optional),
        field("setup_run_token", &R::setup_run_token, Write::Always, Read::Required),
        field("expires_at", &R::expires_at, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupRunDisconnectResponse> {
    using R = krelo::service::SetupRunDisconnectResponse;
    static constexpr std::string_view name = "SetupRunDisconnectResponse";
    static constexpr auto fields = std::tuple{
        field("setup_run_id", &R::setup_run_id, Write::Always, Read::Required),
        field("run_status", &R::run_status, Write::Always, Read::Required),
        field("client_disconnected", &R::client_disconnected, Write::Always, Read::Required),
        field("disconnected_at", &R::disconnected_at, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::DiagnosticsUploadResponse> {
    using R = krelo::service::DiagnosticsUploadResponse;
    static constexpr std::string_view name = "DiagnosticsUploadResponse";
    static constexpr auto fields = std::tuple{
        field("upload_id", &R::upload_id, Write::NullWhenAbsent, Read::Optional),
        field("uploaded_at", &R::uploaded_at, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::SetupRunRefreshResponse);
KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::SetupRunDisconnectResponse);
KRELO_RECORD_CODEC_OR_SEQUENCE(krelo::service::DiagnosticsUploadResponse);
