import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import logoUrl from "../assets/logo.svg";
import { createLogger } from "../lib/logger";
import { reportError } from "../lib/reporting/errorReporting";

interface Props {
  context: string;
  children?: ReactNode;
  onClose?: () => void;
  closeLabel?: string;
  fallback?: ReactNode;
}

interface State {
  hasError: boolean;
  error: unknown;
}

function ErrorPanel({ onRetry, onClose, closeLabel }: { onRetry: () => void; onClose?: () => void; closeLabel?: string }) {
  const { t } = useTranslation("common");
  return (
    <div className="error-boundary" role="alert">
      <img className="error-boundary__logo" src={logoUrl} alt="Zoq Player" />
      <h2 className="error-boundary__title">{t("common:error_boundary_title")}</h2>
      <p className="error-boundary__subtitle">{t("common:error_boundary_subtitle")}</p>
      <div className="error-boundary__actions">
        <button type="button" className="zoq-btn zoq-btn--primary zoq-btn--sm zoq-btn--blue" onClick={onRetry}>
          {t("common:error_boundary_retry")}
        </button>
        {onClose && (
          <button type="button" className="zoq-btn zoq-btn--secondary zoq-btn--sm" onClick={onClose}>
            {closeLabel ?? t("common:error_boundary_back")}
          </button>
        )}
      </div>
    </div>
  );
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { hasError: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { hasError: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    createLogger(`ErrorBoundary:${this.props.context}`).error("Erreur de rendu", error, info.componentStack);
    reportError(error, { context: this.props.context, componentStack: info.componentStack });
  }

  private retry = () => this.setState({ hasError: false, error: null });

  render() {
    if (!this.state.hasError) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    return <ErrorPanel onRetry={this.retry} onClose={this.props.onClose} closeLabel={this.props.closeLabel} />;
  }
}
